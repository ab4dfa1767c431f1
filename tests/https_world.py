"""The in-process https set-up of the token tests, made once (the `https_world` and
`code_host_certificate` fixtures of tests/conftest.py): git isolated in the test's directory
(tests/gitfixtures.py, which drops any proxy variable of the runner's), a certificate for the
code-hosting host's name and localhost, a remote seeded with one commit for the loopback code
host of tests/loopback_git.py, and a working copy whose origin is the production URL on the
code host, routed to 127.0.0.1 by this test's git configuration alone."""

import os
import pathlib

from gitfixtures import REAL_GIT, Repos, git, isolate_git
from kit import SANITIZED
from loopback_git import CodeHost, Proxy


def code_host_name():
    import shipwarden

    return shipwarden._CODE_HOST


def origin():
    return f"https://{code_host_name()}/owner/app.git"


class World:
    """`repos` (remote at srv/owner/app.git, the developer's clone, the working copy `work`
    at tmp/app with the production origin), `gitconfig` (the isolated global configuration,
    which trusts the certificate) and the servers serve() started, closed by close()."""

    def __init__(self, monkeypatch, tmp_path, certificate):
        isolate_git(monkeypatch, tmp_path)
        if SANITIZED:
            # git's https helper stalls with the sanitizer runtime preloaded; the modules under
            # test (in this process, or a watcher child that keeps the preload) stay checked.
            plain = self._plain_git(tmp_path)
            monkeypatch.setenv("PATH", f"{plain}{os.pathsep}{os.environ['PATH']}")
        self.tmp, self.certificate, self.servers = tmp_path, certificate, []
        self.repos = Repos(tmp_path, {"app.py": "print('v1')\n"},
                           remote=tmp_path / "srv" / "owner" / "app.git", work="app")
        self.dev, self.bare, self.work = self.repos.dev, self.repos.remote, self.repos.work
        git(self.work, "remote", "set-url", "origin", origin())
        self.gitconfig = tmp_path / "gitconfig"
        self.configure("")

    @staticmethod
    def _plain_git(tmp_path):
        bindir = pathlib.Path(tmp_path, "plain-git")
        bindir.mkdir()
        (bindir / "git").write_text(f'#!/bin/sh\nunset LD_PRELOAD\nexec "{REAL_GIT}" "$@"\n')
        (bindir / "git").chmod(0o755)
        return bindir

    def serve(self, token, mode="serve", routed=True, **kwargs):
        """Starts the code host, which takes `token`; routed: through a proxy under the code
        host's own name (otherwise at https://localhost:<port>/)."""
        host = CodeHost(self.certificate, self.bare.parent.parent, token, mode, **kwargs)
        self.servers.append(host)
        if routed:
            self.proxy = Proxy({f"{code_host_name()}:443": host.port})
            self.servers.append(self.proxy)
            self.configure(f"[http]\n\tproxy = http://127.0.0.1:{self.proxy.port}\n")
        return host

    def configure(self, text):
        """The global git configuration: the certificate trusted, and `text`."""
        self.gitconfig.write_text(f"[http]\n\tsslCAInfo = {self.certificate[0]}\n" + text)

    def push(self, path, text):
        return self.repos.push({path: text}, "change " + path)

    def dot_git_leaks(self, forms):
        """The files under the working copy's .git that hold any of `forms`."""
        found = []
        for p in (self.work / ".git").rglob("*"):
            if p.is_file() and any(f in p.read_bytes().decode("latin-1") for f in forms):
                found.append(str(p.relative_to(self.work)))
        return found

    def close(self):
        for s in self.servers:
            s.close()
