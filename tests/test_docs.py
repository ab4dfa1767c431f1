"""The documentation keeps up with the code: every setting the modules and the container's
commands read stands in the one table of settings, the watcher's rows say what its own table
of settings declares, the links between the docs lead somewhere, and the Dockerfile the docs
show copies what deploy/Dockerfile copies."""

import re

import pytest

import shipwarden

from dockerfile_copies import context_copies, deploy_copies
from kit import ROOT

SETTINGS = (ROOT / "docs" / "settings.md").read_text()
DOCS = sorted([ROOT / "README.md", *(ROOT / "docs").glob("*.md")])


def names_read(pattern):
    found = set()
    for folder in ("src", "scripts", "deploy"):
        for path in (ROOT / folder).rglob("*"):
            if path.is_file() and path.suffix not in (".md",):
                found |= set(re.findall(pattern, path.read_text(errors="replace")))
    return found


@pytest.mark.parametrize("pattern", [r"QUOLVAT_(?:AUTO_DEPLOY|SITENEST)_[A-Z_]*[A-Z]",
                                     r"SHIPWARDEN_[A-Z_]*[A-Z]"], ids=["QUOLVAT", "SHIPWARDEN"])
def test_every_setting_read_is_in_the_settings_table(pattern):
    rows = set(re.findall(r"^\| `([A-Z_]+)` \|", SETTINGS, flags=re.M))
    mentioned = set(re.findall(r"`([A-Z][A-Z_]+)`", SETTINGS))
    missing = sorted(name for name in names_read(pattern) if name not in rows | mentioned)
    assert missing == []


# What the watcher's table of settings says, as its docs row must say it.
ACCEPTED = {
    "on_off": "exactly `1`",
    "text": "any text",
    "integer": "a whole number, as `int()` reads it (no bounds)",
    "secret": "any text (empty: unset)",
    "path": "a path (empty: unset)",
    "number": "a number from {low} to {high}",
    "span": "seconds, from {low} to {high}",
    "count": "a whole number, at least {low}",
    "command": "a command line, split as a shell would (quotes allowed)",
    "address": "`ADDRESS:PORT`, numeric",
    "host": "a host name or `host:port` (letters, digits, `.` and `-`; a port from 1 to 65535)",
    "user": "any text without a line break (empty: unset)",
}
WATCHER_TABLE = SETTINGS.split("## The watcher (`shipwarden`)")[1].split("\n## ")[0]


def bound(value):
    return "" if value is None else f"{value:.0f}" if value == int(value) else repr(value)


def image_defaults():
    """The settings deploy/Dockerfile sets in its ENV lines."""
    text = (ROOT / "deploy" / "Dockerfile").read_text().replace("\\\n", " ")
    found = {}
    for line in re.findall(r"^ENV (.*)$", text, flags=re.M):
        found.update(re.findall(r"(QUOLVAT_[A-Z_]+)=(\S+)", line))
    return found


def doc_rows():
    rows = {}
    for line in WATCHER_TABLE.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        if len(cells) == 5 and cells[0].startswith("`QUOLVAT"):
            rows[cells[0].strip("`")] = cells
    return rows


def test_the_watchers_rows_are_its_table_of_settings():
    assert sorted(doc_rows()) == sorted(s["name"] for s in shipwarden._settings())


@pytest.mark.parametrize("setting", shipwarden._settings(), ids=lambda s: s["name"])
def test_each_watcher_row_says_what_the_table_declares(setting):
    name, default, accepted, meaning, explained = doc_rows()[setting["name"]]
    shown = "unset" if setting["default"] is None else f"`{setting['default']}`"
    image = image_defaults().get(setting["name"])
    assert default == shown + (f" (the image: `{image}`)" if image else "")
    words = ACCEPTED[setting["kind"]].format(low=bound(setting["low"]), high=bound(setting["high"]))
    if setting["invalid"] is not None:
        words += f"; else `…{setting['invalid']}`"
    assert accepted == words
    assert meaning
    assert explained.endswith(f"]({setting['docs']})")


def anchor(heading):
    # The anchor a Markdown renderer makes of a heading.
    text = re.sub(r"[`*]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: p.name)
def test_links_between_the_docs_lead_to_a_file_and_a_heading(doc):
    broken = []
    for target, fragment in re.findall(r"\]\(([^)#\s]*\.md)?(?:#([^)\s]+))?\)", doc.read_text()):
        if not target and not fragment:
            continue
        path = (doc.parent / target).resolve() if target else doc
        if not path.is_file():
            broken.append(f"{target}#{fragment}")
            continue
        headings = re.findall(r"^#+ (.+)$", path.read_text(), flags=re.M)
        if fragment and fragment not in {anchor(h) for h in headings}:
            broken.append(f"{target}#{fragment}")
    assert broken == []


def shown_copies(doc):
    """The context COPY lines of the doc's dockerfile blocks (an indented block too)."""
    blocks = re.findall(r"^( *)```dockerfile\n(.*?)^\1```", doc.read_text(), flags=re.M | re.S)
    return [copy for _, block in blocks for copy in context_copies(block)]


@pytest.mark.parametrize("doc, whole", [("README.md", True),
                                        ("docs/running-the-watcher.md", False)])
def test_the_docs_copy_what_the_dockerfile_copies(doc, whole):
    # The README shows the whole Dockerfile, the watcher's guide its final stage; either way
    # every line it shows is the Dockerfile's, and the commands go to the same place.
    shown, real = shown_copies(ROOT / doc), deploy_copies()
    commands = [copy for copy in real if copy[1] == "/usr/local/bin/"]
    assert len(commands) == 1 and commands[0] in shown
    assert shown == real if whole else set(shown) <= set(real)
