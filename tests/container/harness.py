"""Real containers for the deployment scenarios, driven through the `docker` command.

The images come from scripts/container-env.sh (which `make container-test` runs): the
project's deploy/Dockerfile built on a host image with Python 3.14 and git
(CONTAINER_TEST_IMAGE) and on one that also has Debian's chromium (CONTAINER_TEST_BROWSER_IMAGE).

Pieces:
- `docker(...)`: one docker command, its output as text, failures raised with the output.
- `Remote`: a bare repository on the host, mounted into containers at /remote, and a
  developer's clone that commits and pushes to it (a developer's push is what the container
  sees; tests/gitfixtures.py's Repos). `seed(dir)` makes the working copy a container starts
  from.
- `Container`: one container of the deploy image, always with `--network none` (or in the
  network namespace of such a container, which has its loopback alone); /app is the image's
  /app with the working copy copied in (so the installed modules are there as the image put
  them). Logs, inspect fields, exec, stop/kill/start, waiting for a log line.

A scenario, with the `made` fixture of conftest.py (what it makes is removed afterwards):

    def test_code_push_restarts(made):
        remote = made.remote()                    # tests/container/app at version 1
        app = made.container(remote, init=False, env={...}, volumes=[...]).start()
        app.wait_log("app: started version=1")
        remote.push_version("2")
        app.wait_log("app: started version=2")
        assert app.restarts == 1 and app.state["Running"]

Independent scenarios can run side by side with in_parallel(); https_remote.py adds an https
remote on the container's loopback for token scenarios.

Every container and volume made here carries the label `quolvat-container-test.run` with the
pid of the test run as its value; `Containers.close()` removes what a test made, and
`leftovers()` finds what runs that are gone left behind (several runs may share the engine)."""

import datetime
import itertools
import os
import pathlib
import secrets
import shutil
import subprocess
import time

from gitfixtures import Repos, git_environ
from kit import until
from line_reader import LineReader

IMAGE = os.environ.get("CONTAINER_TEST_IMAGE", "")
BROWSER_IMAGE = os.environ.get("CONTAINER_TEST_BROWSER_IMAGE", "")
SSHD_IMAGE = os.environ.get("CONTAINER_TEST_SSHD_IMAGE", "")
LABEL = "quolvat-container-test.run"
RUN_LABEL = f"{LABEL}={os.getpid()}"
APP_SOURCE = pathlib.Path(__file__).resolve().parent / "app"
HOST_GITIGNORE = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "host.gitignore"

WAIT = 60  # seconds for any one step to show in the logs
INTERVAL = 2  # the watcher's interval in every scenario


def log_lines(done):
    """The whole lines of a `docker logs` run, each stream split on its own. Joined, a line
    still being written (an unbuffered print writes its text and its newline apart) would run
    into the other stream's first line and read as one line; it is left out until it is whole."""
    return [line for stream in (done.stdout, done.stderr) for line in stream.split("\n")[:-1]]


class DockerError(AssertionError):
    pass


def docker(*args, check=True, timeout=180, input=None):
    """Runs `docker ARGS`; returns the CompletedProcess (text). A failure raises with the
    command and its output."""
    done = subprocess.run(["docker", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, input=input, stdin=None if input else subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise DockerError(f"docker {' '.join(map(str, args))} -> {done.returncode}\n"
                          f"{done.stdout}{done.stderr}")
    return done


# The host's git commands read no configuration of this machine's user.
GIT_ENV = git_environ()


def app_files(version="1"):
    """The host application's files: the `app` package of tests/container/app, its version,
    and a .gitignore with the lines deploy/host.gitignore asks for."""
    files = {}
    for path in sorted(APP_SOURCE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            files[path.relative_to(APP_SOURCE).as_posix()] = path.read_text()
    files["app/version.py"] = f'VERSION = "{version}"\n'
    files[".gitignore"] = HOST_GITIGNORE.read_text() + "__pycache__/\n"
    return files


def many_files(dirs=300, per_dir=100):
    """A large commit's files (30,000 small modules by default), for updates that take git a
    while to apply."""
    return {f"data/d{d:03}/f{f:02}.py": f"N = {d * 100 + f}\n" for d in range(dirs)
            for f in range(per_dir)}


class Remote(Repos):
    """A bare repository (`bare`, mounted at /remote/app.git) and a developer's clone (`dev`),
    with the host application's files at version 1 unless `files` are given."""

    URL = "file:///remote/app.git"

    def __init__(self, root, files=None):
        root = pathlib.Path(root)
        super().__init__(root, app_files() if files is None else files,
                         remote=root / "remote" / "app.git", work=None, env=GIT_ENV)
        self.bare = self.remote

    @property
    def mount(self):
        return f"{self.bare.parent}:/remote"

    def push_version(self, version):
        return self.push({"app/version.py": f'VERSION = "{version}"\n'}, f"version {version}")

    def seed(self, target, url=URL):
        """A working copy of main at `target`, whose origin is `url` (the container's view of
        the remote by default)."""
        target = self.clone(target)
        self.git(target, "remote", "set-url", "origin", url)
        return target


def _parse_time(stamp):
    # docker logs -t: RFC 3339 with nanoseconds; datetime takes microseconds.
    head, _, rest = stamp.partition(".")
    fraction = rest.rstrip("Z")[:6]
    return datetime.datetime.fromisoformat(f"{head}.{fraction}+00:00").timestamp()


class Container:
    """One container of `image` made from `remote`'s working copy. Nothing runs until
    start()."""

    def __init__(self, owner, image, remote, *, env=None, volumes=(), init=True,
                 restart="unless-stopped", hostname=None, flags=(), command=(), name=None,
                 seed=True, network="none"):
        self.owner = owner
        self.name = name or f"qct-{secrets.token_hex(4)}"
        # `network`: "none", or "container:NAME" to share that container's loopback alone.
        assert network == "none" or network.startswith("container:"), network
        args = ["create", "--name", self.name, "--label", RUN_LABEL, "--network", network]
        if init:
            args.append("--init")
        if restart:
            args += ["--restart", restart]
        if hostname:
            args += ["--hostname", hostname]
        settings = {"QUOLVAT_AUTO_DEPLOY_INTERVAL": str(INTERVAL), "PYTHONUNBUFFERED": "1"}
        settings.update(env or {})
        for key, value in settings.items():
            args += ["-e", f"{key}={value}"]
        if remote is not None:
            args += ["-v", remote.mount]
        for volume in volumes:
            args += ["-v", volume]
        args += [*flags, image, *command]
        self.id = docker(*args).stdout.strip()
        owner.containers.append(self)
        if seed and remote is not None:
            work = owner.scratch(f"{self.name}-work")
            remote.seed(work)
            # Merged into the image's /app: the installed modules stay where they are.
            docker("cp", f"{work}/.", f"{self.name}:/app")

    # --- life cycle ------------------------------------------------------------------------
    def start(self):
        docker("start", self.name)
        return self

    def stop(self, timeout=10):
        """docker stop; returns the seconds it took."""
        began = time.monotonic()
        docker("stop", "-t", timeout, self.name, timeout=timeout + 60)
        return time.monotonic() - began

    def restart(self, timeout=10):
        """docker restart; returns the seconds it took."""
        began = time.monotonic()
        docker("restart", "-t", timeout, self.name, timeout=timeout + 60)
        return time.monotonic() - began

    def kill(self, signal="KILL"):
        docker("kill", "-s", signal, self.name)

    def remove(self):
        docker("rm", "-f", "-v", self.name, check=False)

    # --- what a user sees ------------------------------------------------------------------
    def inspect(self):
        import json

        return json.loads(docker("inspect", self.name).stdout)[0]

    @property
    def state(self):
        return self.inspect()["State"]

    @property
    def restarts(self):
        return self.inspect()["RestartCount"]

    def logs(self):
        """Every line of `docker logs` (standard output and error), across restarts."""
        return log_lines(docker("logs", self.name))

    def timed_logs(self):
        """(seconds since the epoch, text) for every line, in the order docker keeps them."""
        lines = []
        for line in log_lines(docker("logs", "-t", self.name)):
            stamp, _, text = line.partition(" ")
            lines.append((_parse_time(stamp), text))
        return sorted(lines, key=lambda pair: pair[0])

    def wait_log(self, fragment, count=1, timeout=WAIT):
        """Waits until `fragment` shows in `count` log lines; returns the last such line
        with its time."""
        def seen():
            hits = [(t, line) for t, line in self.timed_logs() if fragment in line]
            return hits[count - 1] if len(hits) >= count else None

        return until(seen, lambda: f"{self.name}: {count} x {fragment!r} in its log; log:\n" +
                     "\n".join(self.logs()[-60:]), timeout, every=0.2)

    def follow(self):
        """The log from now on, line by line as it comes (`docker logs -f`), for a test that
        must react within milliseconds: `with app.follow() as log: ...; log.wait_for(text)`."""
        return Follower(self.name)

    def wait_state(self, test, timeout=WAIT):
        """Waits until `test(State)` is true; returns the State."""
        return until(lambda: state if test(state := self.state) else None,
                     lambda: f"{self.name}: the state awaited, now {self.state}", timeout,
                     every=0.1)

    def exec(self, *argv, check=True, timeout=60, user=None, detach=False):
        """docker exec; with `detach`, the command is left running in the container."""
        options = (["-u", user] if user else []) + (["-d"] if detach else [])
        return docker("exec", *options, self.name, *argv, check=check, timeout=timeout)

    def sh(self, script, check=True, timeout=60):
        return self.exec("sh", "-c", script, check=check, timeout=timeout)

    def read(self, path):
        return self.exec("cat", path).stdout

    def git(self, *args):
        return self.exec("git", "-C", "/app", *args).stdout

    def has_file(self, path):
        """Whether `path` exists in the container, running or not (docker cp reads a stopped
        container's file system too)."""
        done = subprocess.run(["docker", "cp", f"{self.name}:{path}", "-"], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        return done.returncode == 0


class Follower:
    """`docker logs -f --tail 0` of one container, read by a thread."""

    def __init__(self, name):
        self.proc = subprocess.Popen(["docker", "logs", "-f", "--tail", "0", name],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     stdin=subprocess.DEVNULL)
        self._output = LineReader(self.proc.stdout, WAIT)
        self.lines = self._output.lines

    def wait_for(self, fragment, timeout=WAIT):
        return self._output.wait_for(fragment, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        self._output.join(WAIT)
        self.proc.stdout.close()


class Containers:
    """What one test makes: containers, volumes, scratch directories; close() removes them."""

    _count = itertools.count()

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.containers = []
        self.volumes = []

    def scratch(self, name):
        path = self.root / f"{next(self._count)}-{name}"
        return path

    def remote(self, files=None):
        return Remote(self.scratch("remote"), files)

    def container(self, remote, image=None, **options):
        return Container(self, image or IMAGE, remote, **options)

    def volume(self):
        name = f"qct-{secrets.token_hex(4)}"
        docker("volume", "create", "--label", RUN_LABEL, name)
        self.volumes.append(name)
        return name

    def close(self):
        for container in self.containers:
            container.remove()
        for volume in self.volumes:
            docker("volume", "rm", "-f", volume, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def in_parallel(scenario, cases):
    """Runs scenario(value) for every (label, value) of `cases` at the same time, each on a
    thread of its own; returns {label: result}. Scenarios that share nothing spend most of
    their time waiting for their containers, so they wait together. Every failure is raised
    at the end, named by its label, with its traceback."""
    import concurrent.futures
    import traceback

    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        futures = {label: pool.submit(scenario, value) for label, value in cases.items()}
    failures = []
    for label, future in futures.items():
        error = future.exception()
        if error is not None:
            failures.append(f"--- {label}:\n" + "".join(traceback.format_exception(error)))
    if failures:
        raise AssertionError("\n".join(failures))
    return {label: future.result() for label, future in futures.items()}


def with_and_without_init(scenario, record_property):
    """Runs scenario(init) for init True and False side by side (in_parallel) and records the
    figures each returns, named by its case, for the run's summary."""
    cases = {"init": True, "no-init": False}
    results = in_parallel(scenario, cases)
    for label, figures in results.items():
        for name, value in figures.items():
            record_property(f"{label}: {name}", value)


def _gone(pid):
    """Whether the run with this pid has ended (a label without a pid: never known)."""
    if not pid.isdigit():
        return False
    try:
        os.kill(int(pid), 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return False


def leftovers():
    """Containers and volumes of earlier runs that ended without cleaning up: those whose run
    (the pid in their label) no longer exists."""
    found = []
    for kind, key in ((["ps", "-a"], ".ID"), (["volume", "ls"], ".Name")):
        listed = docker(*kind, "--filter", f"label={LABEL}", "--format",
                        '{{%s}} {{.Label "%s"}}' % (key, LABEL))
        found.append([line.split()[0] for line in listed.stdout.splitlines()
                      if _gone((line.split() + [""])[1])])
    return found[0], found[1]
