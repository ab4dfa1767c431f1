"""A single-node swarm on a Docker engine of its own, for the fleet scenarios.

The engine runs beside the one the other scenarios use, with its own data root, exec root,
socket and pid file, started with --bridge=none --iptables=false: nothing it runs gets a
network unless it is given one, and it leaves the machine's firewall alone. The swarm listens
on and advertises 127.0.0.1 only. Images come from the other engine through `docker save |
docker load`. `close()` removes everything this made: the stacks and their volumes, the swarm
and the gateway bridge that joining it creates, the engine, and its directories."""

import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile

from harness import DockerError, _parse_time, docker, log_lines
from kit import until

STOP_S = 30


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SwarmEngine:
    def __init__(self):
        # Short paths: the engine's and containerd's sockets live below them.
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="qsw-", dir="/var/tmp"))
        self.socket = self.root / "docker.sock"
        self.stacks = []
        self.log = self.root / "dockerd.log"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["dockerd", "--data-root", str(self.root / "data"),
                 "--exec-root", str(self.root / "exec"), "-H", f"unix://{self.socket}",
                 "--pidfile", str(self.root / "dockerd.pid"), "--bridge=none",
                 "--iptables=false", "--ip6tables=false"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        try:
            self._wait_until_it_answers()
            # The manager listens on loopback only, on a port of its own, so that swarms of
            # two runs at once never meet (by default it listens on every address, port 2377).
            address = f"127.0.0.1:{free_loopback_port()}"
            self.docker("swarm", "init", "--listen-addr", address, "--advertise-addr", address)
        except BaseException:
            self.close()
            raise

    def _wait_until_it_answers(self):
        def answers():
            if self.proc.poll() is not None:
                raise DockerError("the swarm's engine ended:\n" + self.log.read_text()[-2000:])
            return self.docker("info", check=False).returncode == 0

        try:
            until(answers, "the swarm's engine answering", 60, every=0.3)
        except AssertionError as error:
            raise DockerError(f"{error}:\n" + self.log.read_text()[-2000:]) from None

    def docker(self, *args, **kwargs):
        return docker("-H", f"unix://{self.socket}", *args, **kwargs)

    def load(self, image):
        """Copies `image` from the other engine into this one."""
        saver = subprocess.Popen(["docker", "save", image], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
        loaded = subprocess.run(["docker", "-H", f"unix://{self.socket}", "load", "-q"],
                                stdin=saver.stdout, capture_output=True, text=True,
                                timeout=600)
        saver.stdout.close()
        if saver.wait() != 0 or loaded.returncode != 0:
            raise DockerError(f"docker save {image} | docker load: {loaded.stderr}")

    def build(self, tag, context):
        self.docker("build", "--network", "none", "-q", "-t", tag, str(context), timeout=600)

    def deploy(self, name, stack_file, replicas):
        """`docker stack deploy` of a stack whose one service, "app", the file gives no
        replicas; the stack's default network is then taken off the service before it is
        scaled to `replicas`, so that no task ever has a network."""
        self.stacks.append(name)
        self.docker("stack", "deploy", "-c", str(stack_file), name)
        self.docker("service", "update", "--detach", "--network-rm", f"{name}_default",
                    "--replicas", str(replicas), f"{name}_app")

    def containers(self, name):
        """The running task containers of stack `name`'s service."""
        return self.docker("ps", "-q", "--filter",
                           f"label=com.docker.swarm.service.name={name}_app").stdout.split()

    def tasks(self, name):
        """Every task of the service, ended ones included: (slot, task id, state)."""
        out = self.docker("service", "ps", "--no-trunc", "--format",
                          "{{json .}}", f"{name}_app").stdout
        rows = [json.loads(line) for line in out.splitlines()]
        # Earlier tasks of a slot are listed as "\_ NAME.SLOT".
        return [(int(r["Name"].rsplit(".", 1)[1]), r["ID"], r["CurrentState"]) for r in rows]

    def logs(self, name):
        """(seconds since the epoch, slot, text) of every log line of every task container so
        far, ended ones included. (`docker service logs` shows nothing of a task whose health
        check has not yet passed.)"""
        out = self.docker("ps", "-a", "--filter", f"label=com.docker.swarm.service.name={name}_app",
                          "--format", '{{.ID}} {{.Label "com.docker.swarm.task.name"}}').stdout
        lines = []
        for row in out.splitlines():
            container, task = row.split()
            slot = int(task.split(".")[1])
            done = self.docker("logs", "--timestamps", container, check=False)
            for line in log_lines(done):
                stamp, _, text = line.partition(" ")
                lines.append((_parse_time(stamp), slot, text))
        return sorted(lines)

    def remove_stack(self, name):
        """Removes the stack, waits for its containers to go and removes its volumes."""
        self.docker("stack", "rm", name, check=False)
        label = f"label=com.docker.stack.namespace={name}"
        def left():
            return self.docker("ps", "-aq", "--filter", label, check=False).stdout.split()

        try:
            until(lambda: not left(), f"the containers of stack {name} gone", 60, every=0.3)
        except AssertionError:
            pass  # what is left is removed by force
        leftovers = left()
        if leftovers:
            self.docker("rm", "-f", "-v", *leftovers, check=False)
        volumes = [v for v in self.docker("volume", "ls", "-q", check=False).stdout.split()
                   if v.startswith(f"{name}_")]
        if volumes:
            self.docker("volume", "rm", "-f", *volumes, check=False)
        if name in self.stacks:
            self.stacks.remove(name)

    def close(self):
        if self.proc.poll() is None:
            for name in list(self.stacks):
                self.remove_stack(name)
            self.docker("swarm", "leave", "--force", check=False)
            self.docker("network", "rm", "docker_gwbridge", check=False)
            os.killpg(self.proc.pid, signal.SIGTERM)  # the engine's own session only
            try:
                self.proc.wait(timeout=STOP_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        # What an engine that did not stop cleanly may leave mounted below its directories.
        mounts = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True,
                                text=True).stdout.split()
        for target in sorted((m for m in mounts if m.startswith(str(self.root))), reverse=True):
            subprocess.run(["umount", "-l", target], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

