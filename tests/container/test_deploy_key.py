"""An SSH deploy key in a real container of the image deploy/Dockerfile builds: the key and
the host key line that pins the code host as a read-only secret mount (the key mode 0444, as
secret mounts often are, which ssh refuses as it is), an ssh origin served by OpenSSH's sshd on
the container's own loopback (a second container, in the first one's network namespace, with
the bare repository mounted). The watcher fetches and applies a push with the key; the key
shows in no `docker logs` line, no `docker inspect` field and no file of /app, and no copy of
it is left in /dev/shm once the fetch is over."""

from git_servers import make_key
from harness import SSHD_IMAGE, WAIT, docker
from kit import until

PORT = 2222
SECRETS = "/run/secrets"


def sshd_files(folder, authorized):
    """sshd's configuration, its host key and the one key it lets in (git-shell's commands
    only), for a root login over loopback; returns the host key's public line."""
    folder.mkdir()
    host_key = make_key(folder / "host_ed25519", "code-host")
    command = 'command="git-shell -c \\"$SSH_ORIGINAL_COMMAND\\"",restrict'
    (folder / "authorized_keys").write_text(f"{command} {authorized}\n")
    (folder / "sshd_config").write_text(
        f"ListenAddress 127.0.0.1:{PORT}\n"
        "HostKey /etc/ssh-test/host_ed25519\n"
        "AuthorizedKeysFile /etc/ssh-test/authorized_keys\n"
        "PidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
        "LogLevel VERBOSE\n")
    return host_key


def test_a_deploy_key_deploys_over_ssh_and_stays_secret(made, tmp_path):
    assert SSHD_IMAGE, "no sshd image: run the scenarios with `make container-test`"
    remote = made.remote()
    secrets = tmp_path / "secrets"
    secrets.mkdir()
    key = secrets / "deploy_key"
    public = make_key(key, "app-watcher")
    key.chmod(0o444)
    host_key = sshd_files(tmp_path / "sshd", public)
    (secrets / "known_hosts").write_text(f"[127.0.0.1]:{PORT} {host_key.rsplit(' ', 1)[0]}\n")

    app = made.container(remote, seed=False, volumes=[f"{secrets}:{SECRETS}:ro"], env={
        "QUOLVAT_AUTO_DEPLOY_SSH_KEY_FILE": f"{SECRETS}/deploy_key",
        "QUOLVAT_AUTO_DEPLOY_SSH_KNOWN_HOSTS": f"{SECRETS}/known_hosts"})
    work = remote.seed(made.scratch("ssh-work"), url=f"ssh://root@127.0.0.1:{PORT}/srv/app.git")
    docker("cp", f"{work}/.", f"{app.name}:/app")
    app.start()
    sshd = made.container(None, image=SSHD_IMAGE, network=f"container:{app.name}", init=False,
                          restart=None, seed=False,
                          volumes=[f"{tmp_path / 'sshd'}:/etc/ssh-test:ro",
                                   f"{remote.bare}:/srv/app.git"],
                          command=["sh", "-c", "mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e "
                                   "-f /etc/ssh-test/sshd_config"])
    sshd.start()
    until(lambda: f"Server listening on 127.0.0.1 port {PORT}" in "\n".join(sshd.logs()),
          "sshd listening", WAIT)

    app.wait_log("No new commits")
    head = remote.push({"README.md": "Deployed with a key.\n"}, "docs")
    app.wait_log("Only non-code files changed (['README.md']), no restart needed")
    assert app.git("rev-parse", "HEAD").strip() == head
    assert "Accepted publickey for root" in "\n".join(sshd.logs())

    secret = [line for line in key.read_text().splitlines() if "PRIVATE KEY" not in line][0]
    logs = "\n".join(app.logs())
    assert "git fetch failed" not in logs and secret not in logs
    assert secret not in str(app.inspect())
    grep = app.exec("grep", "-r", "-l", "-F", secret, "/app", check=False)
    assert grep.returncode == 1 and grep.stdout == "", grep.stdout
    # Each fetch's private copies go with it: between two fetches none is left.
    until(lambda: "shipwarden-" not in app.sh("ls -a /dev/shm").stdout,
          "no copy of the key left in /dev/shm between fetches", WAIT)
