"""The documentation keeps up with the code: every setting the modules and the container's
commands read stands in the one table of settings, the links between the docs lead
somewhere, and the Dockerfile the docs show copies what deploy/Dockerfile copies."""

import re

import pytest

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
