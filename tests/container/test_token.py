"""The access token given in the environment, in a real container: the origin is the
production https address on the code-hosting host, served on the container's own loopback
(https_remote.py). The fetch authenticates with the token, and the token shows in no
`docker logs` line, no file under /app/.git and no command line of the container's processes
sampled while the watcher fetches."""

import shutil

import pytest

from https_remote import HttpsRemote, make_secrets, origin, secret_forms

TOKEN = "tok-container-5d1c47"
FORMS = secret_forms(TOKEN)

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")


def leaks(text):
    return sorted(form for form in FORMS if form in text)


def test_token_authenticates_and_shows_nowhere(made, tmp_path, record_property):
    remote = made.remote()
    site = HttpsRemote(made, remote, make_secrets(tmp_path / "secrets", TOKEN),
                       env={"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN": TOKEN})
    app = site.app.start()
    site.serve()

    # Every command line is read over and over while the watcher fetches (every 2 s) and
    # applies a docs push.
    site.sample_command_lines(7)
    docs = remote.push({"README.md": "Docs.\n"}, "docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed")
    assert app.git("rev-parse", "HEAD").strip() == docs
    sampled = site.sampled()
    record_property("cmdline_samples", sampled["samples"])
    record_property("git_processes_sampled", sampled["git_processes"])
    assert sampled["git_processes"] > 0 and sampled["hits"] == []

    # The fetch went to the https server and authenticated with the token.
    upload = [r for r in site.requests() if r["path"].startswith("/owner/app.git/")]
    assert any(r["authorized"] and r["method"] == "POST" for r in upload), upload
    # Nowhere at rest or in the log: docker logs, any file under /app/.git.
    assert leaks("\n".join(app.logs())) == []
    grep = app.exec("grep", "-r", "-l", "-F", *sum((["-e", f] for f in FORMS), []), "/app/.git",
                    check=False)
    assert grep.returncode == 1, grep.stdout
    assert app.git("remote", "get-url", "origin").strip() == origin()
