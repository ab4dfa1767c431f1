"""The origin credential against a real git talking to the loopback code host of
tests/loopback_git.py (smart http through `git http-backend`, the basic credential required):
main() decides the credential from the origin URL and leaves the configuration alone, the
token authenticates to the code host and is never sent to the host a redirect points at."""

import shutil

import pytest

import shipwarden
from kit import SANITIZED
from entry_support import LoopRecorder
from gitfixtures import git, init_repo, isolate_git
from loopback_git import CodeHost, make_certificate

TOKEN = "tok-loopback-51d2"

pytestmark = [
    pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl"),
    pytest.mark.skipif(SANITIZED, reason="git's https helper under the preloaded sanitizer runtime"),
]


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"), "localhost")


@pytest.fixture
def setup(monkeypatch, tmp_path, certificate):
    isolate_git(monkeypatch, tmp_path)
    for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("GIT_SSL_CAINFO", str(certificate[0]))
    monkeypatch.setattr(shipwarden, "origin_credential", None)
    monkeypatch.setattr(shipwarden, "watch_loop", LoopRecorder())
    projects = tmp_path / "srv"
    remote = projects / "remote.git"
    seed = init_repo(tmp_path / "seed")
    (seed / "app.py").write_text("print('v1')\n")
    git(seed, "add", "-A")
    git(seed, "commit", "-qm", "v1")
    git(tmp_path, "clone", "-q", "--bare", str(seed), str(remote))
    head = git(seed, "rev-parse", "HEAD").strip()
    servers = []

    def start(mode="serve", **kwargs):
        s = CodeHost(certificate, projects, TOKEN, mode, **kwargs)
        servers.append(s)
        return s

    def main_with_origin(origin, host):
        repo = init_repo(tmp_path / "app", origin)
        monkeypatch.setattr(shipwarden, "_CODE_HOST", host)
        monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repo))
        monkeypatch.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", TOKEN)
        shipwarden.main()
        return repo

    yield start, main_with_origin, head
    for s in servers:
        s.close()


def test_token_authenticates_listing_and_leaves_the_configuration_alone(setup):
    start, main_with_origin, head = setup
    server = start()
    origin = f"https://localhost:{server.port}/remote.git"
    repo = main_with_origin(origin, f"localhost:{server.port}")
    assert shipwarden.origin_credential == TOKEN
    config = (repo / ".git" / "config").read_bytes()
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert (rc, out) == (0, f"{head}\trefs/heads/main\n"), err
    assert server.good in [r.authorization for r in server.requests]
    assert (repo / ".git" / "config").read_bytes() == config
    assert git(repo, "remote", "get-url", "origin").strip() == origin
    assert TOKEN not in config.decode() and not list(repo.glob(".git/*credential*"))


def test_without_the_credential_the_listing_is_refused(setup):
    start, main_with_origin, _ = setup
    server = start()
    # The token is set, but this origin is not the code host, so it does not apply.
    repo = main_with_origin(f"https://localhost:{server.port}/remote.git", "code.example")
    assert shipwarden.origin_credential is None
    rc, _, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in err
    assert server.requests and all(r.authorization is None for r in server.requests)


def test_a_redirect_to_another_host_never_gets_the_token(setup):
    # (A redirect after authentication: tests/faults/test_token_leaks.py.)
    start, main_with_origin, _ = setup
    elsewhere = start()  # it would take the token
    code_host = start("redirect first", redirect_to=f"https://127.0.0.1:{elsewhere.port}")
    repo = main_with_origin(f"https://localhost:{code_host.port}/remote.git",
                            f"localhost:{code_host.port}")
    assert shipwarden.origin_credential == TOKEN
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in out + err
    assert elsewhere.requests, "git did not follow the redirect, so the test shows nothing"
    assert all(r.authorization is None for r in elsewhere.requests + code_host.requests)
