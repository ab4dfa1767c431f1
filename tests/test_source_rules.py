"""Cheap permanent guards over the C++ sources: the ownership and GIL rules that a compiler
does not check."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".h"))


def code(path):
    # Comments and string literals stripped, so that they cannot trip or hide a rule.
    text = path.read_text()
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r"/\*.*?\*/", "", text, flags=re.S)


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_no_python_object_in_a_static(path):
    # A static PyObject* outlives the interpreter that made it; names are frame::Name.
    assert not re.search(r"\bstatic\s+(const\s+)?PyObject\s*\*\s*(const\s+)?\w+\s*(=|;|\[)", code(path))


def test_the_gil_is_released_only_by_the_scoped_guard():
    users = {p.name for p in SOURCES if re.search(r"PyEval_(Save|Restore)Thread|ALLOW_THREADS", code(p))}
    assert users <= {"gil.h"}


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_every_error_cleared_was_named_first(path):
    # A PyErr_Clear must follow a test of what it clears, or say why on its own line.
    lines = path.read_text().splitlines()
    for i, line in enumerate(lines):
        if "PyErr_Clear()" not in line:
            continue
        before = "\n".join(lines[max(0, i - 4):i + 1])
        assert ("ExceptionMatches" in before or "//" in before), f"{path.name}:{i + 1}"


def handed_to_cpython(text):
    """Functions named in slot, method and getset tables."""
    names = set(re.findall(r"reinterpret_cast<void\s*(?:\(\*\)\(\)|\*)>\((\w+)\)", text))
    names |= set(re.findall(r'\{"[^"]*",\s*(\w+)\s*,', text))  # method or getter
    names |= set(re.findall(r'\{"[^"]*",\s*\w+,\s*(\w+),\s*nullptr', text))  # setter
    return {n for n in names if not n.startswith("Py") and n != "nullptr"}


@pytest.mark.parametrize("path", [p for p in SOURCES if p.suffix == ".cpp"],
                         ids=lambda p: str(p.relative_to(SRC)))
def test_entry_points_cross_the_boundary(path):
    # Functions handed to CPython are noexcept: a stray C++ exception must never unwind into C.
    text = code(path)
    missing = []
    for name in sorted(handed_to_cpython(text)):
        m = re.search(rf"\b{name}\(([^()]|\([^()]*\))*\)\s*(noexcept)?\s*\{{", text)
        if m and not m.group(2):
            missing.append(name)
    assert missing == [], f"{path.name}: handed to CPython but not noexcept"
