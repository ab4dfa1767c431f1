"""The origin credential against a real git talking to a loopback https server: the token
authenticates to the code host and is never sent to the host a redirect points at."""

import base64
import http.server
import os
import shutil
import ssl
import subprocess
import threading

import pytest

import shipwarden
from conftest import SANITIZED
from entry_support import LoopRecorder
from gitfixtures import git, init_repo, isolate_git

TOKEN = "tok-loopback-51d2"
GOOD_AUTH = "Basic " + base64.b64encode(f"x-access-token:{TOKEN}".encode()).decode()

pytestmark = [
    pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl"),
    pytest.mark.skipif(SANITIZED, reason="git's https helper under the preloaded sanitizer runtime"),
]


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, capture_output=True, timeout=60,
    )
    return cert, key


class Server:
    """Serves a bare repository over dumb http, behind basic authentication, or redirects
    every request elsewhere; records the Authorization header of every request."""

    def __init__(self, tls, root=None, redirect_to=None):
        self.root, self.redirect_to, self.seen = root, redirect_to, []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.seen.append((self.path, self.headers.get("Authorization")))
                if server.redirect_to:
                    self.send_response(302)
                    self.send_header("Location", server.redirect_to + self.path)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if self.headers.get("Authorization") != GOOD_AUTH:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="code"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                rel = self.path.split("?", 1)[0].removeprefix("/remote.git/")
                target = server.root / rel
                if ".." in rel or not target.is_file():
                    self.send_error(404)
                    return
                body = target.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*map(str, tls))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def setup(monkeypatch, tmp_path, tls):
    isolate_git(monkeypatch, tmp_path)
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("GIT_SSL_CAINFO", str(tls[0]))
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    monkeypatch.setattr(shipwarden, "watch_loop", LoopRecorder())
    remote = tmp_path / "remote.git"
    seed = init_repo(tmp_path / "seed")
    (seed / "app.py").write_text("print('v1')\n")
    git(seed, "add", "-A")
    git(seed, "commit", "-qm", "v1")
    git(tmp_path, "clone", "-q", "--bare", str(seed), str(remote))
    git(remote, "update-server-info")
    head = git(seed, "rev-parse", "HEAD").strip()
    servers = []

    def start(**kwargs):
        s = Server(tls, **kwargs)
        servers.append(s)
        return s

    def main_with_origin(origin, host):
        repo = init_repo(tmp_path / "app", origin)
        monkeypatch.setattr(shipwarden, "_CODE_HOST", host)
        monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repo))
        monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", TOKEN)
        shipwarden.main()
        return repo

    yield start, main_with_origin, remote, head
    for s in servers:
        s.close()


def test_token_authenticates_listing_and_leaves_the_configuration_alone(setup):
    start, main_with_origin, remote, head = setup
    server = start(root=remote)
    origin = f"https://localhost:{server.port}/remote.git"
    repo = main_with_origin(origin, f"localhost:{server.port}")
    assert shipwarden.origin_credential == TOKEN
    config = (repo / ".git" / "config").read_bytes()
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert (rc, out) == (0, f"{head}\trefs/heads/main\n"), err
    assert GOOD_AUTH in [auth for _, auth in server.seen]
    assert (repo / ".git" / "config").read_bytes() == config
    assert git(repo, "remote", "get-url", "origin").strip() == origin
    assert TOKEN not in config.decode() and not list(repo.glob(".git/*credential*"))


def test_without_the_credential_the_listing_is_refused(setup):
    start, main_with_origin, remote, _ = setup
    server = start(root=remote)
    # The token is set, but this origin is not the code host, so it does not apply.
    repo = main_with_origin(f"https://localhost:{server.port}/remote.git", "code.example")
    assert shipwarden.origin_credential is None
    rc, _, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in err
    assert server.seen and all(auth is None for _, auth in server.seen)


def test_a_redirect_to_another_host_never_gets_the_token(setup):
    start, main_with_origin, remote, _ = setup
    elsewhere = start(root=remote)
    code_host = start(redirect_to=f"https://127.0.0.1:{elsewhere.port}")
    repo = main_with_origin(f"https://localhost:{code_host.port}/remote.git",
                            f"localhost:{code_host.port}")
    assert shipwarden.origin_credential == TOKEN
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in out + err
    assert elsewhere.seen, "git did not follow the redirect, so the test shows nothing"
    assert all(auth is None for _, auth in elsewhere.seen + code_host.seen)
