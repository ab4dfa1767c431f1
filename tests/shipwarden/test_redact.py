"""No secret reaches a log line: git's error text is cleared of the origin credential (raw
and base64-encoded) and of URL user information before the watcher logs it."""

import base64

import pytest

import shipwarden
from cycle_support import log_messages

TOKEN = "ghp_Z9fakeTokenForTests0123"
BASIC = base64.b64encode(f"x-access-token:{TOKEN}".encode()).decode()
BARE = base64.b64encode(TOKEN.encode()).decode()

# Fetch and listing both fail with the text in git.err next to the script.
BOTH_FAIL = """
case "$1" in
fetch|ls-remote) cat "$0.err" >&2; exit 128 ;;
esac
"""

CASES = [
    # (credential, git's error text, what the log line carries)
    (TOKEN, f"fatal: Authentication failed for {TOKEN}",
     "fatal: Authentication failed for ***"),
    (TOKEN, f"> Authorization: Basic {BASIC}\n", "> Authorization: Basic ***"),
    (TOKEN, f"header {BARE} header {BASIC.rstrip('=')}.", "header *** header ***."),
    (None,
     "fatal: unable to access 'https://x-access-token:hunter2@code.example/org/app.git/': "
     "The requested URL returned error: 403",
     "fatal: unable to access 'https://***@code.example/org/app.git/': "
     "The requested URL returned error: 403"),
    (None, "remote https://ghp_other@code.example/app.git gone",
     "remote https://***@code.example/app.git gone"),
    (None, "fatal: 'ftp://me:p@ss@host:21/x' failed (ünïcode)",
     "fatal: 'ftp://***@host:21/x' failed (ünïcode)"),
    # Both kinds in one multi-line message.
    (TOKEN,
     f"error: https://x-access-token:{TOKEN}@code.example/app.git\n"
     f"trace: Authorization: Basic {BASIC}\nfatal: {TOKEN} rejected\n",
     "error: https://***@code.example/app.git\ntrace: Authorization: Basic ***\n"
     "fatal: *** rejected"),
    # Nothing secret: the text is logged exactly as git wrote it.
    (TOKEN, "ssh: connect to host code.example port 22: refused\n"
            "fatal: ssh://git@code.example/app.git and git@code.example:app.git unreachable\n",
     None),
    (TOKEN, "  fatal: couldn't find remote ref main \t\n", None),
    ("", "fatal: empty credential, nothing to hide", None),
    (None, f"fatal: {TOKEN} is only a secret once configured", None),
]


IDS = ["raw-token", "basic-header", "bare-and-unpadded", "url-password", "https-user",
       "password-with-at", "all-kinds", "ssh-user-kept", "plain", "empty-credential",
       "no-credential"]


@pytest.mark.parametrize("credential, text, expected", CASES, ids=IDS)
def test_git_error_lines_carry_no_secret(repos, fake_git, monkeypatch, capsys, credential,
                                         text, expected):
    fake_git(BOTH_FAIL).with_name("git.err").write_text(text)
    monkeypatch.setattr(shipwarden, "origin_credential", credential)
    if expected is None:
        expected = text.strip()

    assert shipwarden.get_remote_head(str(repos.work), "main") is None
    out = capsys.readouterr().out
    assert log_messages(out) == [
        "git fetch failed: " + expected,
        "git ls-remote also failed: " + expected,
    ]
    if credential:
        for secret in (TOKEN, BASIC, BARE.rstrip("="), "hunter2"):
            assert secret not in out
