"""The loopback login site of the browser scene and its test, and the browser settings both
use: a login form that issues a session cookie, an account page that tells whether the
request carried a session the server issued, and Chromium options for a closed network.

Not a scene of its own; scripts/demo_browser.py imports it from beside itself and
tests/sitenest/test_browser.py from this folder."""

import contextlib
import http.cookies
import http.server
import os
import secrets
import threading
import urllib.parse

# What a browser needs on a closed network: nothing that phones home on its own.
CLOSED_NETWORK_ARGS = [
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--no-default-browser-check",
    "--password-store=basic",
]

SESSION_COOKIE = "sid"
SIGNED_OUT = "Not signed in"


class LoginSite(http.server.ThreadingHTTPServer):
    """Records what each account request carried, so a test sees the server's side too."""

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

    def _send(self, status, body):
        data = f"<!doctype html><html><body>{body}</body></html>".encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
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


@contextlib.contextmanager
def serving():
    """A LoginSite answering on a thread of its own until the block ends."""
    server = LoginSite()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def launch_options(chromium, home):
    return {
        "executable_path": chromium,
        "headless": True,
        "args": CLOSED_NETWORK_ARGS,
        # Playwright adds --no-sandbox exactly when the sandbox is off; the sandbox cannot
        # run as root, so it is off only then.
        "chromium_sandbox": os.geteuid() != 0,
        # Keeps Chromium's per-user files (such as ~/.pki) out of the real home.
        "env": {**os.environ, "HOME": str(home)},
    }


def sign_in(context, login_url, account_url):
    """Logs in as alice through the form on a new page, which it returns once the site has
    sent it on to the account page."""
    page = context.new_page()
    page.goto(login_url)
    page.fill("input[name=user]", "alice")
    page.fill("input[name=password]", "secret")
    page.click("button[type=submit]")
    page.wait_for_url(account_url)
    return page


def account_state(context, site):
    """What the account page says to a new page of the browser context."""
    page = context.new_page()
    page.goto(site.url + "/account")
    text = page.inner_text("#state")
    page.close()
    return text
