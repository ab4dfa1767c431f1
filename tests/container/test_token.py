"""The access token given in the environment, in a real container: the origin is the
production https address on the code-hosting host, served by an https git server on the
container's own loopback (the host's name mapped to 127.0.0.1 with --add-host, the test's CA
given to git by environment). The fetch authenticates with the token, and the token shows in
no `docker logs` line, no file under /app/.git and no command line of the container's
processes sampled while the watcher fetches."""

import json
import pathlib
import shutil
import sys
import time

import pytest

from harness import IMAGE, docker

FAULTS = pathlib.Path(__file__).resolve().parents[1] / "faults"
INSIDE = pathlib.Path(__file__).resolve().parent / "inside"
TOKEN = "tok-container-5d1c47"
# The code-hosting host's name, as the image's watcher has it.
HOST = docker("run", "--rm", "--network", "none", "--entrypoint", "python3.14", IMAGE, "-c",
              "import shipwarden; print(shipwarden._CODE_HOST)").stdout.strip()
ORIGIN = f"https://{HOST}/owner/app.git"

sys.path.insert(0, str(FAULTS))  # the loopback code host, shared with the fault tests
from loopback_git import make_certificate, secret_forms  # noqa: E402

FORMS = secret_forms(TOKEN)

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs openssl")


@pytest.fixture
def secrets_dir(tmp_path):
    """The server's certificate and key, and the token as a file for the in-container
    helpers (so that it is on none of their command lines)."""
    folder = tmp_path / "certs"
    folder.mkdir()
    make_certificate(folder, HOST)
    (folder / "token").write_text(TOKEN + "\n")
    return folder


def leaks(text):
    return sorted(form for form in FORMS if form in text)


def test_token_authenticates_and_shows_nowhere(made, secrets_dir, record_property):
    remote = made.remote()
    app = made.container(
        remote, seed=False,
        env={"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN": TOKEN, "GIT_SSL_CAINFO": "/certs/cert.pem"},
        volumes=[f"{remote.bare}:/srv/owner/app.git", f"{secrets_dir}:/certs:ro",
                 f"{FAULTS}:/test/faults:ro", f"{INSIDE}:/test/inside:ro"],
        flags=["--add-host", f"{HOST}:127.0.0.1"])
    work = remote.seed(made.scratch("work"), url=ORIGIN)
    docker("cp", f"{work}/.", f"{app.name}:/app")
    app.start()
    env = ["env", "PYTHONPATH=/test/faults"]
    app.exec(*env, "sh", "-c", "exec python3.14 /test/inside/code_host.py /certs/cert.pem "
             "/certs/key.pem /srv /certs/token /tmp/code-host.json >/tmp/code-host.log 2>&1",
             detach=True)

    # Sample every command line while the watcher fetches (every 2 s) a docs push.
    app.exec(*env, "sh", "-c", "exec python3.14 /test/inside/proc_sampler.py /certs/token 7 "
             "/tmp/sampler.json >/tmp/sampler.log 2>&1", detach=True)
    docs = remote.push({"README.md": "Docs.\n"}, "docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed")
    assert app.git("rev-parse", "HEAD").strip() == docs
    deadline = time.monotonic() + 20
    while "samples" not in app.sh("cat /tmp/sampler.json 2>/dev/null || true").stdout:
        assert time.monotonic() < deadline, app.read("/tmp/sampler.log")
        time.sleep(0.5)
    sampled = json.loads(app.read("/tmp/sampler.json"))
    record_property("cmdline_samples", sampled["samples"])
    record_property("git_processes_sampled", sampled["git_processes"])
    assert sampled["git_processes"] > 0 and sampled["hits"] == []

    # The fetch went to the https server and authenticated with the token.
    requests = json.loads(app.read("/tmp/code-host.json"))
    upload = [r for r in requests if r["path"].startswith("/owner/app.git/")]
    assert any(r["authorized"] and r["method"] == "POST" for r in upload), requests
    # Nowhere at rest or in the log: docker logs, any file under /app/.git.
    assert leaks("\n".join(app.logs())) == []
    grep = app.exec("grep", "-r", "-l", "-F", *sum((["-e", f] for f in FORMS), []), "/app/.git",
                    check=False)
    assert grep.returncode == 1, grep.stdout
    assert app.git("remote", "get-url", "origin").strip() == ORIGIN
