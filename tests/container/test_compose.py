"""deploy/compose.yaml brought up for real by both Compose versions users have: Debian
unstable's Compose v2 (in a container of its own, the engine's socket mounted) and Debian 12's
Compose 1.29 (its docker-compose package, on this machine). Each parses the file as shipped
and reads it as a user's `up` would, with an override that only points it at the test's image
and remote, keeps every container off the network and switches the watcher's HTTP listener
and webhook on. A code push announced by a signed webhook runs the new code; the figures are
the restart time and how much the webhook adds to it."""

import hashlib
import hmac
import json
import os
import pathlib
import secrets
import shutil
import subprocess
import textwrap
import time
import urllib.parse

import harness
from harness import DockerError, docker, in_parallel

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMPOSE_IMAGE = os.environ.get("CONTAINER_TEST_COMPOSE_IMAGE", "")
# Debian 12's docker-compose package (scripts/container-env.sh installs it).
COMPOSE_V1 = shutil.which("docker-compose") or "docker-compose"
SECRET = "compose-webhook-" + secrets.token_hex(8)


def engine_socket():
    host = docker("context", "inspect", "--format", "{{.Endpoints.docker.Host}}").stdout.strip()
    path = urllib.parse.urlparse(host).path
    assert host.startswith("unix://") and path, f"the engine is not on a unix socket: {host}"
    return path


class Project:
    """A copy of deploy/ (what a user keeps beside compose.yaml: the token file, and here the
    webhook's secret) and an override, driven by one Compose: "v2" in a container, whose
    project directory is mounted at its own path so that the relative paths in compose.yaml
    name the same files for Compose and for the engine, or "1.29" on this machine."""

    def __init__(self, root, remote, image, version):
        self.version = version
        self.dir = pathlib.Path(root) / f"project-{version}"
        deploy = self.dir / "deploy"
        deploy.mkdir(parents=True)
        shutil.copy(ROOT / "deploy" / "compose.yaml", deploy / "compose.yaml")
        (deploy / "git_token").write_text("unused-over-file-remotes\n")
        (deploy / "webhook_secret").write_text(SECRET + "\n")
        self.name = f"qct-compose-{secrets.token_hex(4)}"
        # Only what the test needs differs from the file a user runs: the image made for this
        # run instead of a build, the test's remote, no network, a short interval, the label
        # that lets an interrupted run's leftovers be found, and the HTTP settings shown
        # commented in compose.yaml.
        (deploy / "compose.test.yaml").write_text(textwrap.dedent(f"""\
            services:
              app:
                image: {image}
                pull_policy: never
                network_mode: none
                labels:
                  {harness.LABEL}: "{os.getpid()}"
                volumes:
                  - {remote.bare.parent}:/remote
                environment:
                  QUOLVAT_AUTO_DEPLOY_INTERVAL: "3600"
                  QUOLVAT_AUTO_DEPLOY_HTTP: 127.0.0.1:9420
                  QUOLVAT_AUTO_DEPLOY_WEBHOOK_SECRET_FILE: /run/secrets/webhook_secret
                  PYTHONUNBUFFERED: "1"
                secrets:
                  - webhook_secret
            volumes:
              profiles:
                labels:
                  {harness.LABEL}: "{os.getpid()}"
            secrets:
              webhook_secret:
                file: ./webhook_secret
            """))
        self.socket = engine_socket()

    def compose(self, *args, timeout=300, files=("compose.yaml", "compose.test.yaml")):
        options = ["-p", self.name, *(f for name in files for f in ("-f", name))]
        if self.version == "v2":
            return docker("run", "--rm", "--network", "none", "--label", harness.RUN_LABEL,
                          "-v", f"{self.socket}:/var/run/docker.sock",
                          "-v", f"{self.dir}:{self.dir}", "-w", f"{self.dir / 'deploy'}",
                          COMPOSE_IMAGE, "docker-compose", *options, *args, timeout=timeout)
        done = subprocess.run([COMPOSE_V1, *options, *args], cwd=self.dir / "deploy",
                              env=dict(os.environ, DOCKER_HOST=f"unix://{self.socket}"),
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise DockerError(f"docker-compose {' '.join(args)} -> {done.returncode}\n"
                              f"{done.stdout}{done.stderr}")
        return done

    def container(self):
        # The engine's own listing: the two versions name containers differently.
        listed = docker("ps", "-a", "--filter", f"label=com.docker.compose.project={self.name}",
                        "--format", "{{.Names}}").stdout.split()
        assert len(listed) == 1, listed
        return listed[0]

    def down(self):
        self.compose("down", "-v", "--remove-orphans", "-t", "2")


def webhook(name, body):
    """A signed push event sent from inside the container (the listener is on its loopback:
    the container has no network); prints the time it was sent and the answer's status."""
    signature = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
    script = textwrap.dedent(f"""\
        import http.client, time
        c = http.client.HTTPConnection("127.0.0.1", 9420, timeout=30)
        sent = time.time()
        c.request("POST", "/webhook", body={body!r},
                  headers={{"X-Hub-Signature-256": {signature!r},
                           "Content-Type": "application/json"}})
        print(sent, c.getresponse().status)
        """)
    out = docker("exec", name, "python3.14", "-c", script).stdout.split()
    return float(out[0]), int(out[1])


def probe(name, path):
    script = ("import urllib.request, urllib.error\n"
              "try:\n"
              f"    r = urllib.request.urlopen('http://127.0.0.1:9420{path}', timeout=30)\n"
              "    print(r.status)\n"
              "except urllib.error.HTTPError as e:\n"
              "    print(e.code)\n")
    return int(docker("exec", name, "python3.14", "-c", script).stdout.strip())


def compose_versions():
    """Both Compose versions; a missing one fails the run (make container-test provides both)."""
    assert COMPOSE_IMAGE, "no Compose v2 image: run the scenarios with `make container-test`"
    assert shutil.which(COMPOSE_V1), "no docker-compose (Debian 12's package) on PATH"
    done = subprocess.run([COMPOSE_V1, "version", "--short"], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    assert done.returncode == 0 and done.stdout.startswith("1."), \
        f"{COMPOSE_V1} is not Debian 12's Compose 1.29: {done.stdout}{done.stderr}"
    return ["v2", "1.29"]


def up_and_a_webhook_runs_a_code_push(made, version):
    remote = made.remote()
    project = Project(made.root, remote, harness.IMAGE, version)
    try:
        # The file as shipped parses, and so does it with the test's override.
        shipped = project.compose("config", files=("compose.yaml",)).stdout
        assert "/run/secrets/git_token" in shipped and "unless-stopped" in shipped
        project.compose("config", "-q")
        project.compose("up", "--no-start", "--no-build")
        name = project.container()
        # The image's /app gets the working copy, as a user's image would carry it.
        work = remote.seed(made.scratch(f"compose-work-{version}"))
        docker("cp", f"{work}/.", f"{name}:/app")
        project.compose("start")
        # Compose made the container: the harness's reading side only needs its name.
        app = harness.Container.__new__(harness.Container)
        app.name = name
        app.wait_log("app: started version=1")
        app.wait_log("HTTP listener on 127.0.0.1:9420")
        app.wait_log("Current HEAD: ")
        settings = app.inspect()
        assert settings["HostConfig"]["NetworkMode"] == "none"
        assert settings["HostConfig"]["Init"] is True
        assert settings["HostConfig"]["RestartPolicy"]["Name"] == "unless-stopped"
        assert settings["Config"]["Hostname"] == "quolvat-app"
        # The secrets are files, read-only, and not in the environment.
        assert app.exec("cat", "/run/secrets/git_token").stdout == "unused-over-file-remotes\n"
        assert all(not m.get("RW", True) for m in settings["Mounts"]
                   if m["Destination"].startswith("/run/secrets/"))
        assert not any("unused-over-file-remotes" in e for e in settings["Config"]["Env"])
        assert probe(name, "/healthz") == 200 and probe(name, "/readyz") == 200

        head = remote.push_version("2")
        sent, status = webhook(name, json.dumps({"ref": "refs/heads/main"}).encode())
        assert status == 202
        restart_at, _ = app.wait_log("Triggering container restart: ")
        running_at, _ = app.wait_log("app: started version=2")
        app.wait_state(lambda s: s["Running"] and app.restarts == 1)
        assert app.exec("git", "-C", "/app", "rev-parse", "HEAD").stdout.strip() == head
        assert any("Push received by webhook, checking now" in line for line in app.logs())
        assert not any(SECRET in line for line in app.logs())
    finally:
        project.down()
    # Compose made no network for the project: its one container stayed on `none`.
    assert docker("network", "ls", "-q", "--filter",
                  f"label=com.docker.compose.project={project.name}").stdout.split() == []
    return {"restart (signal to new code running)": f"{running_at - restart_at:.2f}s",
            "webhook to new code running": f"{running_at - sent:.2f}s",
            "webhook's share (webhook to restart signal)": f"{restart_at - sent:.2f}s"}


def test_compose_up_and_a_webhook_runs_a_code_push(made, record_property):
    versions = compose_versions()
    results = in_parallel(lambda version: up_and_a_webhook_runs_a_code_push(made, version),
                          {f"Compose {v}": v for v in versions})
    for label, figures in results.items():
        for name, value in figures.items():
            record_property(f"{label}: {name}", value)
