"""The README's map and lists keep up with the tree: the "Where to change what" map has a row
for every room and names only paths that exist, and its list of the skips a CI run accepts is
the one the skip rule of tests/conftest.py applies."""

import re

import pytest

from kit import ACCEPTED_SKIPS, ROOT

README = (ROOT / "README.md").read_text()


def table_after(heading):
    """The rows (lists of cells) of the first table after `heading`, without its header."""
    lines = README[README.index(heading + "\n"):].splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("|"))
    table = []
    for line in lines[first:]:
        if not line.startswith("|"):
            break
        table.append([cell.strip() for cell in line.strip("|").split(" | ")])
    return table[2:]


def map_rows():
    return table_after("## Where to change what")


ROOMS = ["src/shipwarden/contract/", "src/shipwarden/git/", "src/shipwarden/ops/hooks",
         "src/shipwarden/settings", "src/shipwarden/ops/status/", "src/shipwarden/ops/safety/",
         "src/shipwarden/ops/http/", "src/shipwarden/ops/self_heal", "src/sitenest/",
         "src/frame/", "deploy/", "scripts/", "tests/"]


@pytest.mark.parametrize("room", ROOMS)
def test_the_map_has_a_row_for_every_room(room):
    assert [row for row in map_rows() if room in row[1]], room


def test_the_map_names_an_http_endpoint():
    assert any(row[0].startswith("an HTTP endpoint") for row in map_rows())


def test_every_path_the_map_opens_exists():
    named = [p for row in map_rows() for p in re.findall(r"`([\w./-]+)`", row[1]) if "/" in p]
    assert len(named) > 30
    assert [p for p in named if not (ROOT / p).exists()] == []


def test_the_readme_lists_exactly_the_skips_a_ci_run_accepts():
    listed = [row[0] for row in table_after("### Skips a CI run accepts")]
    assert listed == list(ACCEPTED_SKIPS)
