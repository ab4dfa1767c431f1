"""Runs inside a test container: the loopback code host of loopback_git.py (https, `git
http-backend`, the watcher's basic credential required) on 127.0.0.1:443, where the
container's /etc/hosts sends the code-hosting host's name. Every second it writes what the
requests carried (never the credential itself) to the report file.

    code_host.py CERT KEY PROJECT_ROOT TOKEN_FILE REPORT

The token comes from a file, so that it is on no command line of the container. The file is
read again every second: a scenario rotates the token the host accepts by rewriting it."""

import base64
import json
import os
import pathlib
import sys
import time

from loopback_git import USER, CodeHost

cert, key, project_root, token_file, report = sys.argv[1:]
token = pathlib.Path(token_file).read_text().strip()
host = CodeHost((cert, key), project_root=project_root, token=token, port=443)
report = pathlib.Path(report)
while True:
    token = pathlib.Path(token_file).read_text().strip()
    host.good = "Basic " + base64.b64encode(f"{USER}:{token}".encode()).decode()
    seen = [{"method": r.method, "path": r.path, "authorized": r.authorization == host.good}
            for r in list(host.requests)]
    report.with_suffix(".tmp").write_text(json.dumps(seen))
    os.replace(report.with_suffix(".tmp"), report)
    time.sleep(1)
