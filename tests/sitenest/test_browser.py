"""A real browser reuses a profile: Chromium, driven by Playwright, logs in to a small site
on 127.0.0.1 with the profile's user-data directory; the exported cookies go through
save_cookies/load_cookies into a fresh context, and a relaunch on the same directory finds
the browser's own login state."""

import http.cookies
import http.server
import os
import pathlib
import secrets
import shutil
import subprocess
import sys
import threading
import urllib.parse

import pytest

from conftest import SANITIZED

import core.sitenest as sitenest

ROOT = pathlib.Path(__file__).resolve().parents[2]

try:
    from playwright.sync_api import sync_playwright
except ImportError:  # pragma: no cover - depends on the machine
    sync_playwright = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

# What a browser needs on a closed network: nothing that phones home on its own.
CLOSED_NETWORK_ARGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
]


def needs_browser(test):
    marks = [
        pytest.mark.slow,
        pytest.mark.skipif(sync_playwright is None, reason="playwright is not installed"),
        pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH"),
        pytest.mark.skipif(SANITIZED, reason="the browser under the preloaded sanitizer runtime"),
        pytest.mark.skipif(not hasattr(sitenest.Sitenest, "save_cookies"),
                           reason="core.sitenest.Sitenest has no cookie operations in this "
                                  "build (save_cookies missing)"),
    ]
    for mark in marks:
        test = mark(test)
    return test


SESSION_COOKIE = "sid"
SIGNED_IN = "Signed in as alice"
SIGNED_OUT = "Not signed in"


class LoginSite(http.server.ThreadingHTTPServer):
    """A login form that issues a session cookie, and an account page that tells whether
    the request carried a session the server issued. Records what each account request
    carried, so a test sees the server's side too."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.sessions = {}  # session id -> user
        self.account_visits = []  # session id seen on each /account request (or None)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        data = f"<!doctype html><html><body>{body}</body></html>".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _session(self):
        jar = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
        morsel = jar.get(SESSION_COOKIE)
        return morsel.value if morsel else None

    def do_GET(self):
        if self.path == "/login":
            self._send(200, '<form method="post" action="/login">'
                            '<input name="user"><input name="password" type="password">'
                            '<button type="submit">Sign in</button></form>')
        elif self.path == "/account":
            sid = self._session()
            self.server.account_visits.append(sid)
            user = self.server.sessions.get(sid)
            self._send(200 if user else 401,
                       f'<p id="state">{"Signed in as " + user if user else SIGNED_OUT}</p>')
        else:
            self._send(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        if self.path != "/login" or form.get("password") != ["secret"]:
            self._send(403, "wrong password")
            return
        sid = secrets.token_hex(16)
        self.server.sessions[sid] = form["user"][0]
        # Max-Age makes it a lasting cookie, which the browser keeps in its profile.
        self.send_response(303)
        self.send_header("Set-Cookie", f"{SESSION_COOKIE}={sid}; Path=/; Max-Age=3600; HttpOnly")
        self.send_header("Location", "/account")
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def site():
    server = LoginSite()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join()


def launch_options(home):
    return {
        "executable_path": CHROMIUM,
        "headless": True,
        "args": CLOSED_NETWORK_ARGS,
        # Playwright adds --no-sandbox exactly when the sandbox is off; the sandbox cannot
        # run as root, so it is off only then.
        "chromium_sandbox": os.geteuid() != 0,
        # Keeps Chromium's per-user files (such as ~/.pki) out of the real home.
        "env": {**os.environ, "HOME": str(home)},
    }


def account_state(context, site):
    page = context.new_page()
    page.goto(site.url + "/account")
    text = page.inner_text("#state")
    page.close()
    return text


@needs_browser
def test_profile_carries_login_state_through_a_real_browser(site, tmp_path):
    manager = sitenest.SitenestManager(str(tmp_path / "sitenests"))
    profile = manager.create_profile("loginsite", display_name="Login Site",
                                     login_url=site.url + "/login",
                                     detect_url=site.url + "/account")
    profile.ensure_dirs()
    options = launch_options(tmp_path)

    with sync_playwright() as pw:
        # 1. Log in with the profile's own user-data directory and save the cookies.
        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        page = context.new_page()
        page.goto(profile.login_url)
        page.fill("input[name=user]", "alice")
        page.fill("input[name=password]", "secret")
        page.click("button[type=submit]")
        page.wait_for_url(profile.detect_url)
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
