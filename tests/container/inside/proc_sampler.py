"""Runs inside a test container: reads the command line of every process over and over for
SECONDS, and reports how often git was seen and every command line that held the token in
any of its forms (raw or base64, as loopback_git.secret_forms lists them).

    proc_sampler.py TOKEN_FILE SECONDS REPORT"""

import json
import os
import pathlib
import sys
import time

from loopback_git import secret_forms

token_file, seconds, report = sys.argv[1:]
forms = secret_forms(pathlib.Path(token_file).read_text().strip())
me = str(os.getpid())
samples, git_seen, hits = 0, set(), []
deadline = time.monotonic() + float(seconds)
while time.monotonic() < deadline:
    samples += 1
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or entry == me:
            continue
        try:
            argv = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        words = argv.split("\0")
        if words and os.path.basename(words[0]).startswith("git"):
            git_seen.add((entry, " ".join(words[:3])))
        if any(form in argv for form in forms):
            hits.append(argv.replace("\0", " "))
    time.sleep(0.002)
pathlib.Path(report).write_text(json.dumps(
    {"samples": samples, "git_processes": len(git_seen),
     "git_commands": sorted({w for _, w in git_seen}), "hits": hits}))
