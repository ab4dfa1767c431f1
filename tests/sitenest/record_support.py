"""Fixtures shared by the profile record tests: the module, a root, presets, log records,
the two whole-file writers and what they leave beside their file."""

import logging
import os
import subprocess

import pytest

LOGGER = "quolvat.core.sitenest"


@pytest.fixture
def sitenest():
    import core.sitenest

    return core.sitenest


@pytest.fixture
def presets(sitenest, monkeypatch):
    """The preset catalogue, bound directly so that no host site list is read."""
    catalogue = {
        "example": {
            "display_name": "Example",
            "login_url": "https://example.com/login",
            "detect_url": "https://example.com/",
        }
    }
    monkeypatch.setattr(sitenest, "_PRESET_PROFILES_CACHE", catalogue)
    return catalogue


@pytest.fixture
def root(tmp_path):
    return tmp_path / "root"


# name -> (the record's path attribute, a call that writes value v, the logged prefix of a
# failed write)
WRITERS = {
    "cookies": ("cookies_file", lambda rec, v: rec.save_cookies([{"value": v}]),
                "Failed to save cookies (example): "),
    "config": ("config_file", lambda rec, v: rec.update_config(value=v),
               "Failed to update profile config (example): "),
}


@pytest.fixture(params=sorted(WRITERS))
def writer(request):
    return WRITERS[request.param]


def leftovers(directory, *expected):
    """Names in the directory besides the expected ones: a write's stray temporary files."""
    return sorted(set(os.listdir(directory)) - set(expected))


@pytest.fixture
def logs(caplog):
    """Call to get the (level, message) pairs logged so far by the profile store."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return records


def dumped(obj):
    """The exact bytes the profile store writes for a JSON file."""
    import json

    return json.dumps(obj, ensure_ascii=False, indent=2).encode("utf-8")


@pytest.fixture
def tiny_tmpfs(tmp_path):
    """A 64 KiB tmpfs (root only), unmounted afterwards."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "tiny"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(mnt)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.decode(errors="replace").strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)
