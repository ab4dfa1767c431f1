"""Real code hosts on loopback, from Debian's packages (the set-up installs them; their
system services are never started): nginx serving git's smart http through fcgiwrap and
`git http-backend`, and OpenSSH's sshd serving the same bare repositories to a deploy key.

Nginx: TLS with a certificate the test makes, basic auth from htpasswd files, made-up host
names (`CODE`, `ELSEWHERE`) that only git's own `http.curloptResolve` brings to 127.0.0.1
(`git_config()` gives those lines and the `http.sslCAInfo` that trusts the certificate). Under
`CODE`: the repositories of `project_root` on an https port, and on a plain http port; paths
under /redirect-first/ answer 302 to `ELSEWHERE` before any credential is asked for, under
/redirect-after/ only once the credential was accepted, under /to-http/ to the plain http
port; /unavailable/ answers 503. `ELSEWHERE` serves the same repositories to credentials of
its own. Every request is in `requests()`, with the Authorization header it carried, so a test sees where a credential went.

Sshd: its own host key, one authorized deploy key that can run nothing but git-shell's
commands, `known_hosts_line()` for a client that pins it. Logins are as the user the tests run
as (an sshd that is not root can log in no one else).

Each server runs in a session of its own and is stopped by close(), by its pid. `Servers` is
the set-up a test uses (the `git_servers` fixture of tests/conftest.py)."""

import getpass
import json
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile

from gitfixtures import Repos, git_environ
from kit import WAIT, until

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
FCGIWRAP = shutil.which("fcgiwrap") or "/usr/sbin/fcgiwrap"
HTPASSWD = shutil.which("htpasswd")
# sshd re-executes itself for each connection and insists on an absolute path.
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
SSH_KEYGEN = shutil.which("ssh-keygen")

CODE = "code.test"
ELSEWHERE = "elsewhere.test"

# What the servers and their children run with: no variable of the runner's (a preloaded
# sanitizer runtime would abort them; a git variable would change what git-http-backend does).
SERVER_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}


def missing_tools():
    """The programs these servers need that are not installed, by name."""
    wanted = {"nginx": NGINX, "fcgiwrap": FCGIWRAP, "sshd": SSHD}
    found = [name for name, path in wanted.items() if not os.access(path, os.X_OK)]
    return found + [name for name, path in (("htpasswd", HTPASSWD), ("ssh-keygen", SSH_KEYGEN))
                    if path is None]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def _stop(proc):
    if proc is None or proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(WAIT)


def _start(argv, log, **kwargs):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            env=SERVER_ENV, start_new_session=True, **kwargs)


def _bound_with_retries(start, ready, what):
    """start(port) until a port was free: another test may take the port between our probe and
    the server's bind. ready(proc, port) is True once it serves, "busy" when the port was
    taken, false while it starts."""
    for _ in range(5):
        port = _free_port()
        proc = start(port)
        try:
            outcome = until(lambda: ready(proc, port), f"{what} listening on {port}")
        except BaseException:
            _stop(proc)
            raise
        if outcome != "busy":
            return proc, port
        _stop(proc)
    raise AssertionError(f"{what}: no free port in five tries")


class Nginx:
    """The code host over https and http (see the module's docstring). `users` maps a user to
    the password the code host takes (`ELSEWHERE` takes `elsewhere_users`, by default the
    same). `https_port` and `http_port` are where it listens."""

    def __init__(self, root, project_root, certificate, users, elsewhere_users=None):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.project_root, self.certificate = pathlib.Path(project_root), certificate
        for d in ("temp", "html"):
            (self.root / d).mkdir(exist_ok=True)
        self.set_users(users)
        self.set_users(users if elsewhere_users is None else elsewhere_users, ELSEWHERE)
        # A socket's path may not be longer than about 100 bytes: a short directory of its own.
        self.socket_dir = pathlib.Path(tempfile.mkdtemp(prefix="fcgi-"))
        self.fcgi_socket = self.socket_dir / "sock"
        self.fcgi_log = open(self.root / "fcgiwrap.log", "wb")
        self.fcgi = _start([FCGIWRAP, "-f", "-s", f"unix:{self.fcgi_socket}"],
                           self.fcgi_log)
        self.log = open(self.root / "nginx.log", "wb")
        self.proc = self.http_port = None
        try:
            until(self.fcgi_socket.exists, "fcgiwrap's socket")
            self.proc, self.https_port = _bound_with_retries(self._launch, self._ready, "nginx")
        except BaseException:
            self.close()  # nothing of a set-up that failed is left running
            raise

    def htpasswd(self, host=CODE):
        return self.root / f"{host}.htpasswd"

    def set_users(self, users, host=CODE):
        """Replaces the users `host` takes (user -> password); the next request sees them."""
        lines = []
        for user, password in users.items():
            done = subprocess.run([HTPASSWD, "-n", "-i", user], input=password, text=True,
                                  capture_output=True, env=SERVER_ENV, timeout=WAIT)
            assert done.returncode == 0, done.stderr
            lines.append(done.stdout.strip())
        target = self.htpasswd(host)
        staged = target.with_suffix(".new")
        staged.write_text("".join(line + "\n" for line in lines))
        staged.replace(target)

    def _backend(self):
        git_backend = pathlib.Path(
            subprocess.run(["git", "--exec-path"], capture_output=True, text=True, check=True,
                           env=SERVER_ENV).stdout.strip(), "git-http-backend")
        params = {
            "SCRIPT_FILENAME": str(git_backend), "GIT_PROJECT_ROOT": str(self.project_root),
            "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": "$uri", "QUERY_STRING": "$args",
            "REQUEST_METHOD": "$request_method", "CONTENT_TYPE": "$content_type",
            "CONTENT_LENGTH": "$content_length", "REMOTE_USER": "$remote_user",
            "REMOTE_ADDR": "$remote_addr", "GIT_PROTOCOL": "$http_git_protocol",
            "HTTP_CONTENT_ENCODING": "$http_content_encoding", "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null", "HOME": str(self.root)}
        lines = [f'fastcgi_param {k} "{v}";' for k, v in params.items()]
        return " ".join(lines + [f"fastcgi_pass unix:{self.fcgi_socket};"])

    def _auth(self, host):
        return f'auth_basic "{host}"; auth_basic_user_file {self.htpasswd(host)};'

    def _launch(self, https_port):
        self.http_port = _free_port()
        cert, key = self.certificate
        tls = f"ssl_certificate {cert}; ssl_certificate_key {key};"
        backend, r = self._backend(), self.root
        elsewhere = f"https://{ELSEWHERE}:{https_port}"
        temp = " ".join(f"{kind}_temp_path {r}/temp/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config = f"""
daemon off;
master_process off;
pid {r}/nginx.pid;
error_log {r}/error.log info;
events {{ worker_connections 64; }}
http {{
    log_format requests escape=json '{{"host": "$host", "scheme": "$scheme", '
        '"port": "$server_port", "method": "$request_method", "uri": "$request_uri", '
        '"status": "$status", "user": "$remote_user", "authorization": "$http_authorization"}}';
    access_log {r}/access.log requests;
    {temp}
    root {r}/html;
    client_max_body_size 0;
    server {{
        listen 127.0.0.1:{https_port} ssl;
        server_name {CODE};
        {tls}
        location ~ ^/redirect-first(/.*)$ {{ return 302 {elsewhere}$1$is_args$args; }}
        location ~ ^/to-http(/.*)$ {{ return 302 http://{CODE}:{self.http_port}$1$is_args$args; }}
        location /redirect-after/ {{ {self._auth(CODE)} try_files /.none @after; }}
        location @after {{ rewrite ^/redirect-after(/.*)$ {elsewhere}$1 redirect; }}
        location /unavailable/ {{ return 503; }}
        location / {{ {self._auth(CODE)} {backend} }}
    }}
    server {{
        listen 127.0.0.1:{https_port} ssl;
        server_name {ELSEWHERE};
        {tls}
        location / {{ {self._auth(ELSEWHERE)} {backend} }}
    }}
    server {{
        listen 127.0.0.1:{self.http_port};
        server_name {CODE};
        location / {{ {self._auth(CODE)} {backend} }}
    }}
}}
"""
        (r / "nginx.conf").write_text(config)
        (r / "access.log").write_text("")
        return _start([NGINX, "-p", str(r), "-c", str(r / "nginx.conf"), "-e", str(r / "error.log")],
                      self.log)

    def _ready(self, proc, port):
        if proc.poll() is not None:
            errors = (self.root / "error.log").read_text(errors="replace")
            if "Address already in use" in errors:
                return "busy"
            raise AssertionError(f"nginx exited with {proc.returncode}: {errors[-2000:]}")
        return _accepts(port) and _accepts(self.http_port)

    def url(self, path="/owner/app.git", scheme="https", host=CODE):
        port = self.https_port if scheme == "https" else self.http_port
        return f"{scheme}://{host}:{port}{path}"

    def git_config(self):
        """The lines of a git configuration that bring both host names to this server and
        trust its certificate (no proxy: the names resolve to 127.0.0.1 inside git)."""
        resolve = "".join(f"\tcurloptResolve = {name}:{port}:127.0.0.1\n"
                          for name in (CODE, ELSEWHERE)
                          for port in (self.https_port, self.http_port))
        return f"[http]\n\tsslCAInfo = {self.certificate[0]}\n{resolve}"

    def requests(self):
        """Every request so far, as dicts: host, scheme, port, method, uri, status, user (the
        user of an accepted credential) and authorization (the header as sent, "" when there
        was none)."""
        text = (self.root / "access.log").read_text()
        return [json.loads(line) for line in text.splitlines()]

    def close(self):
        _stop(self.proc)
        _stop(self.fcgi)
        self.log.close()
        self.fcgi_log.close()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


def make_key(path, comment, passphrase=""):
    """A new ed25519 key pair at `path` and `path`.pub; returns the public key's line."""
    subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", passphrase, "-C", comment, "-f",
                    str(path)], check=True, capture_output=True, env=SERVER_ENV, timeout=WAIT)
    return pathlib.Path(f"{path}.pub").read_text().strip()


class Sshd:
    """OpenSSH's sshd on a loopback port with a host key of its own, serving git (git-shell's
    commands only) to the keys of `authorized` (public key lines). `user` logs in; `port`,
    `host_key` (the public line) and `log()` (sshd's own lines)."""

    def __init__(self, root, authorized=()):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.user = getpass.getuser()
        self.host_key = make_key(self.root / "host_ed25519", "code-host")
        self.authorized_keys = self.root / "authorized_keys"
        self.authorize(*authorized)
        if os.geteuid() == 0:
            # sshd running as root insists on its privilege-separation directory, which the
            # system service would make at its start (and we never start the service).
            pathlib.Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.log_path = self.root / "sshd.log"
        self.log_file = open(self.log_path, "wb")
        self.proc = None
        try:
            self.proc, self.port = _bound_with_retries(self._launch, self._ready, "sshd")
        except BaseException:
            self.close()
            raise

    def authorize(self, *public_keys):
        """Replaces the keys that may log in; sshd reads the file at each login."""
        command = 'command="git-shell -c \\"$SSH_ORIGINAL_COMMAND\\"",restrict'
        self.authorized_keys.write_text("".join(f"{command} {k}\n" for k in public_keys))

    def _launch(self, port):
        config = self.root / "sshd_config"
        config.write_text(
            f"ListenAddress 127.0.0.1:{port}\n"
            f"HostKey {self.root / 'host_ed25519'}\n"
            f"AuthorizedKeysFile {self.authorized_keys}\n"
            f"AllowUsers {self.user}\n"
            "PidFile none\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\n"
            "PrintMotd no\n"
            "LogLevel VERBOSE\n"
            # git-upload-pack reads no configuration of the machine's or its user's
            "SetEnv GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n")
        self.log_file.truncate(0)
        return _start([SSHD, "-D", "-e", "-f", str(config)], self.log_file)

    def _ready(self, proc, port):
        text = self.log()
        if f"Server listening on 127.0.0.1 port {port}" in text:
            return True
        if proc.poll() is not None:
            if "Address already in use" in text:
                return "busy"
            raise AssertionError(f"sshd exited with {proc.returncode}: {text[-2000:]}")
        return False

    def log(self):
        return self.log_path.read_text(errors="replace")

    def url(self, path):
        """The ssh:// URL of the repository at `path` (absolute) on this server."""
        return f"ssh://{self.user}@127.0.0.1:{self.port}{path}"

    def known_hosts_line(self):
        """The line of a known_hosts file that pins this server's host key."""
        return f"[127.0.0.1]:{self.port} {self.host_key.rsplit(' ', 1)[0]}"

    def close(self):
        _stop(self.proc)
        self.log_file.close()


def ssh_command(key, known_hosts, connect_timeout=10):
    """The GIT_SSH_COMMAND a deploy key needs: that key alone, host keys pinned by
    `known_hosts`, no agent, no user or system configuration, never a prompt."""
    options = ["-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
               "-o", "IdentityAgent=none", "-o", f"IdentityFile={key}",
               "-o", "StrictHostKeyChecking=yes", "-o", f"UserKnownHostsFile={known_hosts}",
               "-o", "GlobalKnownHostsFile=/dev/null", "-o", "UpdateHostKeys=no",
               "-o", f"ConnectTimeout={connect_timeout}"]
    return shlex.join(["ssh", *options])


def credential_env(user, password, url_prefix):
    """Variables that make git answer the password prompt of URLs under `url_prefix` (and of
    no other) with `user` and `password`, every other helper dropped: how a client with a
    credential for one host talks to these servers."""
    # git runs it as `<helper> get|store|erase`; only "get" answers.
    helper = ("!f() { test \"$1\" = get && printf 'username=%s\\npassword=%s\\n' "
              f'{shlex.quote(user)} "$TEST_GIT_PASSWORD"; }}; f')
    key = f"credential.{url_prefix}.helper"
    return {"GIT_CONFIG_COUNT": "2", "GIT_CONFIG_KEY_0": key, "GIT_CONFIG_VALUE_0": "",
            "GIT_CONFIG_KEY_1": key, "GIT_CONFIG_VALUE_1": helper, "TEST_GIT_PASSWORD": password}


class Servers:
    """A bare repository served by real code hosts: `repos` (tests/gitfixtures.py: the remote
    at srv/owner/app.git under `root`, a developer's clone that pushes to it, no working
    copy), `home` with the git configuration that reaches the servers (`gitconfig`, written
    by nginx()), nginx() and sshd() to start a server, close() to stop them all."""

    def __init__(self, root, certificate):
        self.root, self.certificate = pathlib.Path(root), certificate
        self.home = self.root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.gitconfig = self.home / "gitconfig"
        self.gitconfig.write_text("")
        self.repos = Repos(self.root, {"app.py": "print('v1')\n"},
                           remote=self.root / "srv" / "owner" / "app.git", work=None,
                           env=self.env())
        self.servers = []

    def env(self, **more):
        """The environment of a client git: isolated in `home`, no sanitizer runtime (git's
        https transport stalls under it), and `more`."""
        env = git_environ(self.home)
        env.pop("LD_PRELOAD", None)
        env.update(more)
        return env

    def nginx(self, users, elsewhere_users=None):
        server = Nginx(self.root / f"nginx-{len(self.servers)}", self.root / "srv", self.certificate, users,
                       elsewhere_users)
        self.servers.append(server)
        self.gitconfig.write_text(server.git_config())
        return server

    def sshd(self, *authorized):
        server = Sshd(self.root / f"sshd-{len(self.servers)}", authorized)
        self.servers.append(server)
        return server

    def close(self):
        for server in self.servers:
            server.close()
