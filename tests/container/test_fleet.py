"""A fleet on swarm mode, from deploy/stack.yaml, on a single-node swarm of its own
(swarm.py):

- three replicas start on the image's code, each with its own working-copy volume seeded from
  the image, its own profile volume and a host name of its slot;
- a code push, and every replica runs the new code within two intervals plus the jitter; a
  second push likewise; no replica restarts more than once per push; each keeps its host name
  and its profile volume across its restarts;
- the same stack with /app not on a volume restarts for ever: every new container starts from
  the image's old code, sees the new commits again and restarts again.

The stack file is deployed as it is, with what a test must change: the image (the deploy
image with the application's working copy in /app, as a host's image holds it), the remote
(a host directory, bind-mounted), a short interval, and no network (the stack's default
network is taken off before any task starts, swarm.SwarmEngine.deploy)."""

import pathlib
import time

import pytest
import yaml

from harness import IMAGE, WAIT, Remote
from kit import until
from swarm import SwarmEngine

STACK = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "stack.yaml"
INTERVAL = 3
JITTER = 0.2
BOUND = 2 * INTERVAL * (1 + JITTER)  # two intervals plus the jitter
STARTED = "app: started version="
TAG = "quolvat-fleet/app:1"
TOKEN = "fleet-token-not-for-any-host"


@pytest.fixture(scope="module")
def swarm():
    engine = SwarmEngine()
    # The stack file's token secret, made as its comment says.
    engine.docker("secret", "create", "git_token_v1", "-", input=TOKEN)
    yield engine
    engine.close()
    # Nothing of it is left: no engine, no directories, no gateway bridge.
    assert not engine.root.exists()


@pytest.fixture(scope="module")
def fleet_image(swarm, tmp_path_factory):
    """The deploy image with the host application's working copy in /app (origin: the remote
    mounted at /remote), built on the swarm's engine; and that remote."""
    root = tmp_path_factory.mktemp("fleet")
    remote = Remote(root)
    context = root / "image"
    context.mkdir()
    remote.seed(context / "app")
    (context / "Dockerfile").write_text(f"FROM {IMAGE}\nCOPY app/ /app/\n")
    swarm.load(IMAGE)
    swarm.build(TAG, context)
    return remote


def stack_file(path, remote, app_volume=True):
    stack = yaml.safe_load(STACK.read_text())
    service = stack["services"]["app"]
    service["image"] = TAG
    service["environment"].update(QUOLVAT_AUTO_DEPLOY_INTERVAL=str(INTERVAL),
                                  QUOLVAT_AUTO_DEPLOY_JITTER=str(JITTER), PYTHONUNBUFFERED="1")
    service["volumes"].append({"type": "bind", "source": str(remote.bare.parent),
                               "target": "/remote"})
    if not app_volume:
        service["volumes"].remove("app:/app")
        del stack["volumes"]["app"]
    replicas = service["deploy"]["replicas"]
    service["deploy"]["replicas"] = 0  # scaled up once the network is off (deploy())
    path.write_text(yaml.safe_dump(stack))
    return replicas


def starts(swarm, name):
    """slot -> [(time, version, host)] of every start of the application."""
    out = {}
    for t, slot, text in swarm.logs(name):
        if text.startswith(STARTED):
            fields = dict(f.split("=", 1) for f in text[len("app: started "):].split())
            out.setdefault(slot, []).append((t, fields["version"], fields["host"]))
    return out


def all_on(swarm, name, version, slots):
    got = starts(swarm, name)
    if set(got) != set(slots) or any(got[s][-1][1] != version for s in slots):
        return None
    return got


def test_replicas_follow_each_push_once(swarm, fleet_image, tmp_path, record_property):
    remote = fleet_image
    name = "fleet"
    replicas = stack_file(tmp_path / "stack.yaml", remote)
    assert replicas == 3
    swarm.deploy(name, tmp_path / "stack.yaml", replicas)
    slots = list(range(1, replicas + 1))
    until(lambda: all_on(swarm, name, "1", slots), "three replicas on the image's code", WAIT,
          every=0.3)
    for container in swarm.containers(name):
        # No network at all inside a task: the loopback interface only.
        dev = swarm.docker("exec", container, "cat", "/proc/net/dev").stdout.splitlines()[2:]
        assert [line.split(":")[0].strip() for line in dev] == ["lo"]
        # The token's secret reaches every task as a file, never through its environment.
        assert swarm.docker("exec", container, "cat", "/run/secrets/git_token").stdout == TOKEN
        assert TOKEN not in swarm.docker("exec", container, "env").stdout
        # A mark in the replica's profile volume, to be found after its restarts.
        host = swarm.docker("exec", container, "hostname").stdout.strip()
        swarm.docker("exec", container, "sh", "-c",
                     f"mkdir -p /root/.quolvat && echo {host} > /root/.quolvat/mark")

    delays = []
    for version in ("2", "3"):
        pushed = time.time()
        remote.push_version(version)
        got = until(lambda: all_on(swarm, name, version, slots),
                    f"every replica on version {version}", BOUND + WAIT, every=0.3)
        delays.append(max(got[s][-1][0] - pushed for s in slots))
    record_property("push_to_all_replicas_s", [round(d, 2) for d in delays])
    record_property("bound_s", round(BOUND, 2))  # the target; the figure is reported, not asserted

    # Long enough for a second restart to show, had there been one.
    time.sleep(BOUND)
    got = starts(swarm, name)
    for slot in slots:
        assert [v for _, v, _ in got[slot]] == ["1", "2", "3"], got[slot]
        assert {h for _, _, h in got[slot]} == {f"{name}_app-{slot}"}
    per_slot = {}
    for slot, _, _ in swarm.tasks(name):
        per_slot[slot] = per_slot.get(slot, 0) + 1
    assert per_slot == {slot: 3 for slot in slots}  # the first task and one per push
    for container in swarm.containers(name):
        host = swarm.docker("exec", container, "hostname").stdout.strip()
        assert swarm.docker("exec", container, "cat", "/root/.quolvat/mark").stdout == host + "\n"
    swarm.remove_stack(name)
    volumes = swarm.docker("volume", "ls", "-q").stdout.split()
    assert [v for v in volumes if v.startswith(f"{name}_")] == []  # its own, whatever else failed


def test_without_the_app_volume_the_replica_restarts_for_ever(swarm, fleet_image, tmp_path,
                                                              record_property):
    remote = fleet_image
    remote.push_version("4")  # the remote is ahead of the image's code
    name = "novolume"
    stack_file(tmp_path / "stack.yaml", remote, app_volume=False)
    began = time.time()
    swarm.deploy(name, tmp_path / "stack.yaml", 1)
    got = until(lambda: (s := starts(swarm, name)) and len(s.get(1, [])) >= 4 and s,
                "four starts of the one replica", 6 * BOUND + WAIT, every=0.3)
    versions = [v for _, v, _ in got[1]]
    record_property("restarts_without_volume", f"{len(versions) - 1} in "
                                               f"{got[1][-1][0] - began:.0f}s")
    assert versions == ["1"] * len(versions)  # every container is the image's old code again
    swarm.remove_stack(name)
    volumes = swarm.docker("volume", "ls", "-q").stdout.split()
    assert [v for v in volumes if v.startswith(f"{name}_")] == []  # its own, whatever else failed
