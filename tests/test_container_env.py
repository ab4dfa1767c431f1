"""scripts/container-env.sh fails with one line that says why when no Docker engine can be
had, and runs nothing then; an engine it started is stopped by the run's end, and a signal to
the run's process group never reaches it (other runs share it). The engine is stood in for by
commands on PATH: a `docker` and a `dockerd`, with `mmdebstrap` and `docker-compose` present so
that nothing is installed (the real ones are what `make container-test` uses)."""

import os
import pathlib
import signal
import subprocess
import pytest

from kit import ROOT, until, written


def stand_in(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def test_no_engine_fails_with_one_line(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_in(bin_dir, "docker", "echo 'Cannot connect to the Docker daemon' >&2\nexit 1\n")
    stand_in(bin_dir, "dockerd", "echo 'failed to start daemon: no cgroup mount' >&2\nexit 1\n")
    stand_in(bin_dir, "mmdebstrap", "exit 1\n")
    stand_in(bin_dir, "docker-compose", "exit 1\n")
    marker = tmp_path / "ran"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    done = subprocess.run(["sh", str(ROOT / "scripts" / "container-env.sh"), "run", "touch",
                           str(marker)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    why = ("the Docker engine exited at start: failed to start daemon: no cgroup mount"
           if os.geteuid() == 0 else "no Docker engine answers, and starting one needs root")
    assert lines[-1] == "container-env: " + why
    assert [line for line in lines if not line.startswith("container-env: starting")] == lines[-1:]
    assert not marker.exists()


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state != "Z"


def has_debian_archive():
    return any(pathlib.Path(p).exists() for p in ("/etc/apt/sources.list.d/debian.sources",
                                                  "/etc/apt/sources.list"))


# How a run that started the engine ends, and whether the engine goes with it. Other runs
# share the engine, so only the EXIT trap (once no run uses it) may stop it: a signal to the
# run's process group (a Ctrl-C, a job killed) must not reach it.
ENDINGS = [
    pytest.param(None, 0, False, id="its command ends"),
    pytest.param(signal.SIGINT, 130, False, id="interrupted"),
    pytest.param(signal.SIGTERM, 143, False, id="terminated"),
    pytest.param(signal.SIGKILL, -signal.SIGKILL, True, id="killed with its process group"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="starting an engine needs root")
@pytest.mark.skipif(not has_debian_archive(), reason="no apt sources to name an archive")
@pytest.mark.parametrize("signum, status, engine_stays", ENDINGS)
def test_the_engine_it_started_is_stopped_only_by_the_run(tmp_path, signum, status,
                                                           engine_stays):
    bin_dir, engine_pid, started = tmp_path / "bin", tmp_path / "engine.pid", tmp_path / "started"
    bin_dir.mkdir()
    # An engine that waits to be stopped, and a client whose `info` answers while it runs and
    # whose other commands find every image made (a build reads its context and succeeds).
    stand_in(bin_dir, "dockerd", f"echo $$ > '{engine_pid}'\nexec sleep 600\n")
    stand_in(bin_dir, "docker", f"""case "$1" in
        info) [ -s '{engine_pid}' ] && kill -0 "$(cat '{engine_pid}')" 2>/dev/null ;;
        build) cat >/dev/null ;;
    esac\n""")
    stand_in(bin_dir, "mmdebstrap", "exit 1\n")
    stand_in(bin_dir, "docker-compose", "exit 1\n")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}",
               XDG_CACHE_HOME=str(tmp_path / "cache"))
    command = ["true"] if signum is None else ["sh", "-c", f"echo $$ > '{started}'; exec sleep 60"]
    run = subprocess.Popen(["sh", str(ROOT / "scripts" / "container-env.sh"), "run", *command],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if signum is not None:
            written(started)
            os.killpg(run.pid, signum)
        assert run.wait(timeout=60) == status, run.stderr.read()
        pid = int(written(engine_pid))
        if not engine_stays:  # stop_engine waits up to 30 s for the engine to go
            until(lambda: not alive(pid), "the engine stopped", 30)
        assert alive(pid) == engine_stays
    finally:
        if engine_pid.exists() and alive(int(engine_pid.read_text())):
            os.kill(int(engine_pid.read_text()), signal.SIGKILL)
        run.stderr.close()
