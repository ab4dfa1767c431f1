"""Demo: a real browser reuses a site's profile.

A tiny site on 127.0.0.1 has a login form that issues a session cookie and an account page
that says whether the request is signed in. Chromium (headless, driven by Playwright) logs in
with the profile's user-data directory; the exported cookies are saved in the profile, then
restored into a fresh browser that has never seen the site; finally the browser is started
again on the same user-data directory and finds its own login.

Needs Debian's chromium on PATH and Playwright for Python; without them the scene says so
and ends with status 0. Run from the repository root after `make build`:
    .venv/bin/python scripts/demo_browser.py
"""

import http.cookies
import http.server
import os
import pathlib
import secrets
import shutil
import sys
import tempfile
import threading
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "host")]

# What a browser needs on a closed network: nothing that phones home on its own.
CLOSED_NETWORK_ARGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
]


class Site(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.sessions = {}

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def page(self, status, body):
        data = f"<!doctype html><html><body>{body}</body></html>".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/login":
            self.page(200, '<form method="post" action="/login"><input name="user">'
                           '<input name="password" type="password">'
                           '<button type="submit">Sign in</button></form>')
        elif self.path == "/account":
            morsel = http.cookies.SimpleCookie(self.headers.get("Cookie", "")).get("sid")
            user = self.server.sessions.get(morsel.value if morsel else None)
            self.page(200 if user else 401,
                      f'<p id="state">{"Signed in as " + user if user else "Not signed in"}</p>')
        else:
            self.page(404, "not found")

    def do_POST(self):
        form = urllib.parse.parse_qs(
            self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode())
        if self.path != "/login" or form.get("password") != ["secret"]:
            self.page(403, "wrong password")
            return
        sid = secrets.token_hex(16)
        self.server.sessions[sid] = form["user"][0]
        self.send_response(303)
        self.send_header("Set-Cookie", f"sid={sid}; Path=/; Max-Age=3600; HttpOnly")
        self.send_header("Location", "/account")
        self.send_header("Content-Length", "0")
        self.end_headers()


def say(text):
    print(text, flush=True)


def state(context, url):
    page = context.new_page()
    page.goto(url)
    text = page.inner_text("#state")
    page.close()
    return text


def main():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        sync_playwright = None
    import core.sitenest as sitenest

    missing = [what for what, ok in [("chromium on PATH", chromium),
                                     ("Playwright for Python", sync_playwright),
                                     ("the profile record's cookie operations",
                                      hasattr(sitenest.Sitenest, "save_cookies"))] if not ok]
    if missing:
        say(f"Skipping the browser scene: needs {', '.join(missing)}.")
        return 0

    home = tempfile.mkdtemp(prefix="sitenest-browser-demo-")
    os.environ["HOME"] = home
    server = Site()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        return run(sitenest, sync_playwright, chromium, server, home)
    finally:
        server.shutdown()
        server.server_close()
        shutil.rmtree(home, ignore_errors=True)


def run(sitenest, sync_playwright, chromium, site, home):
    options = {"executable_path": chromium, "headless": True, "args": CLOSED_NETWORK_ARGS,
               # Playwright passes --no-sandbox exactly when the sandbox is off: only as root.
               "chromium_sandbox": os.geteuid() != 0,
               "env": {**os.environ, "HOME": home}}
    manager = sitenest.get_sitenest_manager()
    profile = manager.create_profile("loginsite", display_name="Login Site",
                                     login_url=site.url + "/login",
                                     detect_url=site.url + "/account")
    profile.ensure_dirs()
    say(f"Site: {site.url}    browser: {chromium}")
    say(f"Profile '{profile.name}' at {profile.profile_dir}")

    with sync_playwright() as pw:
        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        say(f"Chromium {context.browser.version if context.browser else ''} started on "
            f"the profile's user-data directory")
        page = context.new_page()
        page.goto(profile.login_url)
        page.fill("input[name=user]", "alice")
        page.fill("input[name=password]", "secret")
        page.click("button[type=submit]")
        page.wait_for_url(profile.detect_url)
        say(f"Logged in through the form; the account page says: {page.inner_text('#state')}")
        cookies = context.cookies()
        profile.save_cookies(cookies)
        say(f"Saved {len(cookies)} cookie{'s' if len(cookies) != 1 else ''} "
            f"({', '.join(c['name'] for c in cookies)}) to {profile.cookies_file.name}")
        context.close()

        restored = manager.get_profile("loginsite").load_cookies()
        browser = pw.chromium.launch(**options)
        fresh = browser.new_context()
        say(f"A fresh browser before restoring: {state(fresh, profile.detect_url)}")
        fresh.add_cookies(restored)
        after = state(fresh, profile.detect_url)
        say(f"The same fresh browser after restoring: {after}")
        browser.close()

        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        again = state(context, profile.detect_url)
        say(f"Chromium relaunched on the profile: {again}")
        context.close()

    info = manager.get_profile("loginsite").to_dict()
    say(f"Profile info: initialized={info['initialized']}, has_cookies={info['has_cookies']}, "
        f"size={info['size_mb']} MB")
    ok = (after.startswith("Signed in") and again.startswith("Signed in")
          and info["initialized"] and info["has_cookies"] and info["size_mb"] > 0)
    say("The profile carried the login both ways." if ok else "The login did not carry over.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
