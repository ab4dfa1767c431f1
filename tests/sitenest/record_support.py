"""Fixtures shared by the profile record tests: the module, a root, presets, log records,
the two whole-file writers and what they leave beside their file. tests/sitenest/conftest.py
makes the fixtures every test's there; the store's fault tests import them."""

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
def tmpfs(tmp_path):
    """mount(options="size=64k,mode=0700") -> a fresh tmpfs (root only) under tmp_path; each
    is made writable again and unmounted afterwards, also one that a test left read-only."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = []

    def mount(options="size=64k,mode=0700"):
        target = tmp_path / f"tmpfs{len(mounted)}"
        target.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(target)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
        mounted.append(target)
        return target

    yield mount
    for target in mounted:
        subprocess.run(["mount", "-o", "remount,rw", str(target)], capture_output=True)
        subprocess.run(["umount", str(target)], check=True)
