"""Compiler flags of the build: warnings are errors only where this project builds itself
(the Makefile), never in a plain CMake build on a user's machine; the sanitizer build carries
debug information so that its reports name lines."""

import json
import subprocess
import sysconfig

import pytest

from kit import ROOT


def compile_flags(tmp_path, *options):
    """The compile command of every C++ source, from a fresh configure with `options`."""
    build = tmp_path / "configured"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                    f"-DPYTHON_INCLUDES={sysconfig.get_path('include')}", *options],
                   check=True, capture_output=True)
    commands = json.loads((build / "compile_commands.json").read_text())
    assert commands
    return [entry["command"].split() for entry in commands]


@pytest.mark.parametrize("options, present, absent", [
    ((), [], ["-Werror", "-g", "-fsanitize=address,undefined"]),
    (("-DWERROR=ON",), ["-Werror"], ["-g"]),
    (("-DSANITIZE=address,undefined",), ["-g", "-fsanitize=address,undefined"], ["-Werror"]),
], ids=["default", "werror", "sanitize"])
def test_configured_flags(tmp_path, options, present, absent):
    for flags in compile_flags(tmp_path, *options):
        assert "-Wall" in flags and "-Wextra" in flags
        assert all(f in flags for f in present), flags
        assert not any(f in flags for f in absent), flags


def test_the_makefile_builds_with_warnings_as_errors():
    for target in ("build", "check"):
        out = subprocess.run(["make", "-n", "--no-print-directory", target], cwd=ROOT,
                             capture_output=True, text=True, check=True).stdout
        assert "-DWERROR=ON" in out, out
