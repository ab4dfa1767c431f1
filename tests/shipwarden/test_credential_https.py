"""The origin credential against a real git talking to the loopback code host of
tests/loopback_git.py (smart http through `git http-backend`, the basic credential required):
main() decides the credential from the origin URL and leaves the configuration alone, the
token authenticates to the code host and is never sent to the host a redirect points at."""

import pytest

import shipwarden
from gitfixtures import git

TOKEN = "tok-loopback-51d2"


@pytest.fixture
def setup(https_world, env, loop):
    """start(mode, ...) starts a code host at https://localhost:<port>/ (not routed), and
    main_with_origin(origin, host) runs main() in the working copy with that origin and the
    code-hosting host set to `host`; with the remote's head."""
    def start(mode="serve", **kwargs):
        return https_world.serve(TOKEN, mode, routed=False, **kwargs)

    def main_with_origin(origin, host):
        repo = https_world.work
        git(repo, "remote", "set-url", "origin", origin)
        env.setattr(shipwarden, "_CODE_HOST", host)
        env.setenv("QUOLVAT_AUTO_DEPLOY_REPO", str(repo))
        env.setenv("QUOLVAT_AUTO_DEPLOY_GIT_TOKEN", TOKEN)
        shipwarden.main()
        return repo

    return start, main_with_origin, https_world.repos.first


def test_token_authenticates_listing_and_leaves_the_configuration_alone(setup):
    start, main_with_origin, head = setup
    server = start()
    origin = f"https://localhost:{server.port}/owner/app.git"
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
    repo = main_with_origin(f"https://localhost:{server.port}/owner/app.git", "code.example")
    assert shipwarden.origin_credential is None
    rc, _, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in err
    assert server.requests and all(r.authorization is None for r in server.requests)


def test_a_redirect_to_another_host_never_gets_the_token(setup):
    # (A redirect after authentication: tests/faults/test_token_leaks.py.)
    start, main_with_origin, _ = setup
    elsewhere = start()  # it would take the token
    code_host = start("redirect first", redirect_to=f"https://127.0.0.1:{elsewhere.port}")
    repo = main_with_origin(f"https://localhost:{code_host.port}/owner/app.git",
                            f"localhost:{code_host.port}")
    assert shipwarden.origin_credential == TOKEN
    rc, out, err = shipwarden.run_git(["ls-remote", "origin", "main"], str(repo))
    assert rc != 0 and TOKEN not in out + err
    assert elsewhere.requests, "git did not follow the redirect, so the test shows nothing"
    assert all(r.authorization is None for r in elsewhere.requests + code_host.requests)
