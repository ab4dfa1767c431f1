"""A real browser reuses a profile: Chromium, driven by Playwright, logs in to a small site
on 127.0.0.1 with the profile's user-data directory; the exported cookies go through
save_cookies/load_cookies into a fresh context, and a relaunch on the same directory finds
the browser's own login state."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from playwright.sync_api import sync_playwright

import core.sitenest as sitenest
from kit import SANITIZED

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.append(str(ROOT / "scripts"))  # the login site, shared with the demo scene

from login_site import (  # noqa: E402
    SESSION_COOKIE, SIGNED_OUT, account_state, launch_options, serving, sign_in)

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def needs_browser(test):
    marks = [
        pytest.mark.slow,
        pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH"),
        pytest.mark.skipif(SANITIZED, reason="the browser under the preloaded sanitizer runtime"),
    ]
    for mark in marks:
        test = mark(test)
    return test


SIGNED_IN = "Signed in as alice"


@pytest.fixture
def site():
    with serving() as server:
        yield server


@needs_browser
def test_profile_carries_login_state_through_a_real_browser(site, tmp_path):
    manager = sitenest.SitenestManager(str(tmp_path / "sitenests"))
    profile = manager.create_profile("loginsite", display_name="Login Site",
                                     login_url=site.url + "/login",
                                     detect_url=site.url + "/account")
    profile.ensure_dirs()
    options = launch_options(CHROMIUM, tmp_path)

    with sync_playwright() as pw:
        # 1. Log in with the profile's own user-data directory and save the cookies.
        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        page = sign_in(context, profile.login_url, profile.detect_url)
        assert page.inner_text("#state") == SIGNED_IN
        exported = context.cookies()
        assert [c["name"] for c in exported] == [SESSION_COOKIE]
        profile.save_cookies(exported)
        context.close()
        (issued,) = site.sessions

        # 2. A fresh context knows nothing until the snapshot is restored into it.
        restored = manager.get_profile("loginsite").load_cookies()
        assert restored == exported
        browser = pw.chromium.launch(**options)
        fresh = browser.new_context()
        assert account_state(fresh, site) == SIGNED_OUT
        fresh.add_cookies(restored)
        assert account_state(fresh, site) == SIGNED_IN
        browser.close()
        assert site.account_visits[-2:] == [None, issued]

        # 3. The browser kept its own login in the user-data directory.
        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        assert account_state(context, site) == SIGNED_IN
        context.close()
        assert site.account_visits[-1] == issued
        assert list(site.sessions) == [issued]  # no second login happened

    info = manager.get_profile("loginsite").to_dict()
    assert info["initialized"] is True and info["has_cookies"] is True
    assert info["size_mb"] > 0
    assert info["login_url"] == site.url + "/login"
    assert manager.list_profiles() == [info]


def run_demo(**env):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "demo_browser.py")],
                          capture_output=True, text=True, timeout=180, cwd=ROOT,
                          env={**os.environ, **env})


@needs_browser
def test_demo_scene_tells_the_story():
    done = run_demo()
    assert done.returncode == 0, done.stdout + done.stderr
    for line in ["Signed in as alice", "Saved 1 cookie", "fresh browser before restoring: "
                 "Not signed in", "after restoring: Signed in as alice",
                 "relaunched on the profile: Signed in as alice"]:
        assert line in done.stdout, done.stdout


def test_demo_scene_skips_without_chromium(tmp_path):
    done = run_demo(PATH=str(tmp_path))  # an empty directory: no chromium to find
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Skipping the browser scene: needs chromium on PATH")
