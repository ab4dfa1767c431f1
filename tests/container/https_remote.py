"""An https remote on a container's own loopback, for scenarios with an access token.

With `--network none` a container still has its loopback. The origin of its working copy is
the production address, https://<code host>/owner/app.git; `--add-host` maps the code host's
name to 127.0.0.1 inside the container, where the loopback code host of tests/loopback_git.py
(run by inside/code_host.py on port 443) serves the test's bare repository and demands the
watcher's credential. git trusts the test's certificate through GIT_SSL_CAINFO, so nothing
about this set-up is written into /app/.git.

    secrets = make_secrets(tmp_path / "secrets", TOKEN)      # cert, key, token file
    site = HttpsRemote(made, remote, secrets, env={"QUOLVAT_AUTO_DEPLOY_GIT_TOKEN": TOKEN})
    site.app.start(); site.serve()
    ...; site.requests(); site.sample_command_lines(7); site.sampled()

The token reaches the in-container helpers only as the file /secrets/token."""

import functools
import json
import pathlib
import sys

from harness import IMAGE, WAIT, docker
from kit import until

# The loopback code host, shared with the fault and credential tests.
LOOPBACK_GIT = pathlib.Path(__file__).resolve().parents[1] / "loopback_git.py"
INSIDE = pathlib.Path(__file__).resolve().parent / "inside"
sys.path.insert(0, str(LOOPBACK_GIT.parent))
from loopback_git import make_certificate, secret_forms  # noqa: E402,F401


@functools.cache
def code_host(image=IMAGE):
    """The code-hosting host's name, as the image's watcher has it."""
    return docker("run", "--rm", "--network", "none", "--entrypoint", "python3.14", image, "-c",
                  "import shipwarden; print(shipwarden._CODE_HOST)").stdout.strip()


def origin(image=IMAGE):
    return f"https://{code_host(image)}/owner/app.git"


def make_secrets(folder, token, image=IMAGE):
    """The server's certificate and key for the code host's name, and `token` as a file."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True)
    make_certificate(folder, code_host(image))
    (folder / "token").write_text(token + "\n")
    return folder


class HttpsRemote:
    """A container (not started) whose working copy follows `remote` over https on its
    loopback. The secrets folder is mounted read-only at /secrets."""

    def __init__(self, owner, remote, secrets, env=None, image=None, volumes=(), **options):
        image = image or IMAGE
        settings = {"GIT_SSL_CAINFO": "/secrets/cert.pem", **(env or {})}
        self.app = owner.container(
            remote, image=image, seed=False, env=settings,
            volumes=[f"{remote.bare}:/srv/owner/app.git", f"{secrets}:/secrets:ro",
                     f"{LOOPBACK_GIT}:/test/shared/loopback_git.py:ro",
                     f"{INSIDE}:/test/inside:ro", *volumes],
            flags=["--add-host", f"{code_host(image)}:127.0.0.1"], **options)
        work = remote.seed(owner.scratch("https-work"), url=origin(image))
        docker("cp", f"{work}/.", f"{self.app.name}:/app")

    def _run_inside(self, script, *args, log):
        command = " ".join(["exec python3.14", f"/test/inside/{script}", *args])
        self.app.exec("env", "PYTHONPATH=/test/shared", "sh", "-c", f"{command} >{log} 2>&1",
                      detach=True)

    def serve(self):
        """Starts the code host in the (running) container; requests() reads what it saw."""
        self._run_inside("code_host.py", "/secrets/cert.pem", "/secrets/key.pem", "/srv",
                         "/secrets/token", "/tmp/code-host.json", log="/tmp/code-host.log")

    def requests(self):
        """[{"method", "path", "authorized"}] of every request so far (written every second)."""
        done = self.app.sh("cat /tmp/code-host.json 2>/dev/null || echo []")
        return json.loads(done.stdout)

    def sample_command_lines(self, seconds):
        """Starts reading every process's command line for `seconds`, looking for the token
        of /secrets/token; sampled() waits for the report."""
        self._run_inside("proc_sampler.py", "/secrets/token", str(seconds), "/tmp/sampler.json",
                         log="/tmp/sampler.log")

    def sampled(self, timeout=WAIT):
        """{"samples", "git_processes", "git_commands", "hits"} once the sampling is done."""
        done = until(lambda: self.app.sh("cat /tmp/sampler.json 2>/dev/null || true").stdout,
                     lambda: "the sampler's report; its log:\n" +
                     self.app.sh("cat /tmp/sampler.log").stdout, timeout, every=0.5)
        return json.loads(done)
