"""A wall clock that the tests step, for the processes they start: the preloaded shim
build/testing/clock_shift.so (tests/frame/native/preload/clock_shift.cpp) adds an offset read
from a file the test writes to what CLOCK_REALTIME, gettimeofday() and time() give those
processes. A shim, because the machine's real clock cannot be stepped here: every other
process on the machine shares it. The boot and monotonic clocks are left alone, as a real
step (NTP at boot, an operator's `date -s`) leaves them."""

import os
import subprocess
import time

import pytest

from kit import BUILD

SHIM = BUILD / "testing" / "clock_shift.so"


class ShiftedClock:
    """`env`: what a process needs to run on the shifted clock; step(seconds) moves it on (back,
    when negative) for every such process at once; `offset` is where it stands."""

    def __init__(self, directory):
        self.file = directory / "clock-shift"
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(SHIM)]))
        self.env = {"LD_PRELOAD": preload, "CLOCK_SHIFT_FILE": str(self.file)}
        self.offset = 0
        # The shim is in force, or a test would pass without anything having been stepped.
        self._write(10**6)
        seen = int(subprocess.run(["date", "+%s"], env=dict(os.environ, **self.env),
                                  capture_output=True, text=True, check=True).stdout)
        assert abs(seen - time.time() - 10**6) < 60, "the clock shim is not in force"
        self._write(0)

    def step(self, seconds):
        self._write(self.offset + seconds)

    def read(self):
        """The offset as the file holds it now (a process under test may have stepped it)."""
        return int(self.file.read_text())

    def _write(self, offset):
        # Whole, by rename: a reading never meets half a number.
        temp = self.file.with_name(self.file.name + ".tmp")
        temp.write_text(str(offset))
        os.replace(temp, self.file)
        self.offset = offset


@pytest.fixture
def shifted_clock(tmp_path):
    return ShiftedClock(tmp_path)
