"""What `docker build` of deploy/Dockerfile sends to the engine. A checkout that also holds
what a developer's and a user's trees hold (the virtual environment, the toolchain, build
output, caches, git's own directory, and the secrets kept beside deploy/compose.yaml, one of
them inside a folder the image copies) is sent as the build context, and the context must be
exactly the files that the Dockerfile's COPY lines name: with the legacy builder (Debian 12's
default, which reads only the root .dockerignore) of Debian's client and of the client on
PATH, and with BuildKit."""

import io
import os
import pathlib
import re
import secrets
import shutil
import subprocess
import tarfile

import pytest

import harness
from dockerfile_copies import deploy_sources
from harness import docker

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Debian's own client (docker.io, which scripts/container-env.sh installs): the one that
# users of Debian 12 build with.
DEBIAN_CLIENT = "/usr/bin/docker"
LISTING = "FROM scratch\nCOPY . /context/\n"

# What else a checkout holds: none of it may reach the engine.
PLANTED = ["deploy/git_token", "deploy/webhook_secret", "deploy/deploy.env",
           "src/git_token", ".venv/bin/python", ".toolchain/prefix/usr/bin/python3.14",
           "build/python/shipwarden.cpython-314-x86_64-linux-gnu.so", "build-asan/CMakeCache.txt",
           ".git/config", "src/shipwarden/__pycache__/stale.cpython-314.pyc",
           "scripts/__pycache__/demo.cpython-314.pyc", "tests/frame/native/__pycache__/x.pyc",
           ".pytest_cache/v/cache/lastfailed"]


def checkout_files():
    """The files of a user's checkout: what git tracks (and what is new and not ignored)."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, text=True, check=True).stdout
    return sorted(p for p in listed.split("\0") if p and (ROOT / p).is_file())


def expected_context(files):
    wanted = set()
    for source in deploy_sources():
        wanted |= {f for f in files if f == source or f.startswith(source + "/")}
    return sorted(wanted)


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    root = tmp_path_factory.mktemp("checkout")
    files = checkout_files()
    for name in files:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, root / name)
    for name in PLANTED:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("secret-" + secrets.token_hex(8) + "\n")
    return root, files


def tar_files(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return sorted(m.name.removeprefix("context/") for m in archive.getmembers() if m.isfile())


def legacy_context(client, root):
    tag = f"qct-context/{secrets.token_hex(4)}"
    subprocess.run([client, "build", "--network", "none", "-q", "-f", "-", "-t", tag, str(root)],
                   input=LISTING, text=True, capture_output=True, check=True, timeout=180,
                   env=dict(os.environ, DOCKER_BUILDKIT="0"))
    try:
        name = f"qct-{secrets.token_hex(4)}"
        docker("create", "--name", name, "--label", harness.RUN_LABEL, "--network", "none", tag,
               "never-run")
        try:
            data = subprocess.run(["docker", "cp", f"{name}:/context", "-"], capture_output=True,
                                  check=True, timeout=180, stdin=subprocess.DEVNULL).stdout
        finally:
            docker("rm", "-f", name, check=False)
    finally:
        docker("rmi", "-f", tag, check=False)
    return tar_files(data)


def buildkit_context(client, root, out):
    subprocess.run([client, "build", "--network", "none", "-q", "-f", "-",
                    "-o", f"type=local,dest={out}", str(root)],
                   input=LISTING, text=True, capture_output=True, check=True, timeout=180,
                   env=dict(os.environ, DOCKER_BUILDKIT="1"))
    base = out / "context"
    return sorted(p.relative_to(base).as_posix() for p in base.rglob("*") if p.is_file())


def builders():
    assert os.access(DEBIAN_CLIENT, os.X_OK), f"no {DEBIAN_CLIENT} (Debian's docker.io)"
    cases = [("legacy, Debian's client", "legacy", DEBIAN_CLIENT),
             ("BuildKit, Debian's client", "buildkit", DEBIAN_CLIENT)]
    on_path = shutil.which("docker")
    if on_path and os.path.realpath(on_path) != os.path.realpath(DEBIAN_CLIENT):
        cases.append(("legacy, the client on PATH", "legacy", on_path))
    return cases


def test_the_build_context_is_what_the_dockerfile_copies(checkout, tmp_path):
    root, files = checkout
    expected = expected_context(files)
    assert "deploy/entrypoint.sh" in expected and "CMakeLists.txt" in expected
    seen = {}
    for label, kind, client in builders():
        if kind == "legacy":
            seen[label] = legacy_context(client, root)
        else:
            seen[label] = buildkit_context(client, root, tmp_path / re.sub(r"\W+", "-", label))
    for label, context in seen.items():
        assert context == expected, (label, sorted(set(context) ^ set(expected)))
