"""scripts/container-env.sh fails with one line that says why when no Docker engine can be
had, and runs nothing then. The engine is stood in for by commands on PATH: a `docker` whose
`info` finds no engine and a `dockerd` that cannot start (the real ones are what
`make container-test` uses)."""

import os
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent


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
