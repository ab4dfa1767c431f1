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


# ---- the watcher's layout: the contract's files reach the features through one door --------
WATCHER = SRC / "shipwarden"
CONTRACT_SOURCES = sorted((WATCHER / "contract").glob("*.[ch]*"))
# Side doors still open: the features these contract files reach around the hook object.
SIDE_DOORS = {}


def watcher_includes(path):
    return set(re.findall(r'^#include "([^"]+)"', path.read_text(), flags=re.M))


@pytest.mark.parametrize("path", CONTRACT_SOURCES, ids=lambda p: p.name)
def test_the_contract_includes_of_the_features_only_the_hook_interface(path):
    features = {i for i in watcher_includes(path) if i.startswith("ops/")} - {"ops/hooks.h"}
    assert features <= SIDE_DOORS.get(path.name, set()), f"{path.name} includes {sorted(features)}"


def test_every_process_the_watcher_starts_goes_through_the_runner():
    # Popen, subprocess.run's capture_output and the C calls that start a process appear in
    # the runner alone, so that stops, time-outs, group kills and credentials are decided there.
    starting = re.compile(r"\bn::(Popen|capture_output)\b|\b(fork|vfork|posix_spawnp?|exec[lv]p?e?)\s*\(")
    starters = {str(p.relative_to(WATCHER)) for p in WATCHER.rglob("*.[ch]*")
                if starting.search(code(p))}
    assert starters == {"git/runner.cpp"}


def test_the_watcher_sources_live_in_their_rooms():
    # Only the module body and what every room shares sit at the top; the rest has a room.
    top = {p.name for p in WATCHER.iterdir() if p.is_file()}
    assert top == {"module.cpp", "names.h", "functions.h", "calls.h", "calls.cpp", "settings.h",
                   "settings.cpp"}
    assert {p.name for p in WATCHER.iterdir() if p.is_dir()} == {"contract", "git", "ops"}


# ---- rooms point down: shared rooms < git/ < the features < the hook object < the contract ----
def room_sources(room):
    return sorted((WATCHER / room).rglob("*.[ch]*"))


def rel(path):
    return str(path.relative_to(WATCHER))


SHARED = sorted(p for p in WATCHER.glob("*.[ch]*") if p.name != "module.cpp")
FEATURES = [p for p in room_sources("ops") if p.stem != "hooks" or p.parent.name != "ops"]


@pytest.mark.parametrize("path", SHARED, ids=rel)
def test_what_every_room_shares_includes_no_room(path):
    rooms = {i for i in watcher_includes(path) if i.split("/")[0] in ("contract", "git", "ops")}
    assert rooms == set(), f"{rel(path)} includes {sorted(rooms)}"


@pytest.mark.parametrize("path", room_sources("git"), ids=rel)
def test_git_includes_nothing_of_the_features(path):
    climbing = {i for i in watcher_includes(path) if i.split("/")[0] in ("contract", "ops")}
    assert climbing == set(), f"{rel(path)} includes {sorted(climbing)}"


@pytest.mark.parametrize("path", FEATURES, ids=rel)
def test_no_feature_includes_the_hook_object(path):
    # A feature is called by the hook object, never back: what several features need (the
    # token's sources, redaction, commit ids, clocks) lives in a room below them.
    climbing = {i for i in watcher_includes(path) if i.split("/")[0] == "contract"
                or i == "ops/hooks.h"}
    assert climbing == set(), f"{rel(path)} includes {sorted(climbing)}"


def test_the_hook_interface_the_contract_includes_exists():
    assert (WATCHER / "ops" / "hooks.h").is_file()
    assert any("ops/hooks.h" in watcher_includes(p) for p in CONTRACT_SOURCES)


def test_every_git_argument_list_is_built_in_git_commands():
    # Lists are built from git's words in git/commands.h alone, so that a new git call is one
    # place and the metrics count it under its command.
    builders = {rel(p) for p in WATCHER.rglob("*.[ch]*") if re.search(r"\bframe::list_of\b", code(p))}
    assert builders == {"git/commands.h"}
    wording = {rel(p) for p in WATCHER.rglob("*.[ch]*") if "git::word::" in code(p)}
    assert wording <= {"git/commands.h", "git/runner.cpp"}


@pytest.mark.parametrize("path", sorted((SRC / "frame").glob("*.[ch]*")), ids=lambda p: p.name)
def test_the_frame_includes_only_the_frame(path):
    assert {i for i in watcher_includes(path) if "/" in i} == set(), path.name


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


# ---- what a coroutine body keeps across a suspension ---------------------------------------
# The collector sees a suspended body's parameters and its frame::Kept locals, nothing else. So
# in a function that returns frame::Coro, no other local that owns a Python object (Ref, Error,
# an optional, a structured binding, a by-value `auto`) may still be in scope at a later
# co_await, and a co_await's operand makes no owning temporary besides the awaitable itself.

OWNING_DECLARATION = re.compile(
    r"(?:const\s+)?(?:frame::)?(?:Ref|Error)\b(?!::)\s*&{0,2}\s*\w+\s*[=({;]"
    r"|(?:std::)?optional\s*<|auto\s*&{0,2}\s*\[|auto\s+\w+\s*=")
# Calls allowed inside a co_await's operand: borrowed accessors and the C API.
BORROWING_CALL = re.compile(r"(\.get|\bPy\w+)$")
NATIVE_TEST_SOURCES = sorted((SRC.parent / "tests" / "frame" / "native").glob("*.cpp"))


def coroutine_bodies(text):
    """(name, body) of every function defined with the return type frame::Coro."""
    for m in re.finditer(r"\b(?:frame::)?Coro\s+(\w+)\s*\(", text):
        depth, i = 1, m.end()
        while depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        rest = text[i:].lstrip()
        if not rest.startswith("{"):
            continue  # a declaration
        start = len(text) - len(rest)
        depth, j = 0, start
        while True:
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            if depth == 0:
                break
            j += 1
        yield m.group(1), text[start + 1:j]


def suspension_faults(body):
    """What in one body would outlive a co_await unseen by the collector."""
    faults = []
    for start in [0] + [i + 1 for i, ch in enumerate(body) if ch in "{};"]:
        stmt = body[start:].lstrip()
        m = OWNING_DECLARATION.match(stmt)
        if not m:
            continue
        depth, block_end = 0, len(body)  # the end of the block the declaration is in
        for k in range(start, len(body)):
            depth += {"{": 1, "}": -1}.get(body[k], 0)
            if depth < 0:
                block_end = k
                break
        decl_end = body.find(";", len(body) - len(stmt))
        if "co_await" in body[decl_end:block_end]:
            faults.append("kept across a co_await: " + stmt[:m.end()].strip())
    for m in re.finditer(r"\bco_await\b([^;]*)", body):
        calls = [c.group(1) for c in re.finditer(r"([\w:.>-]+)\s*\(", m.group(1))]
        faults += [f"temporary of {c}() across a co_await" for c in calls[1:]
                   if not BORROWING_CALL.search(c)]
    return faults


@pytest.mark.parametrize("path", [p for p in SOURCES if p.suffix == ".cpp"] + NATIVE_TEST_SOURCES,
                         ids=lambda p: p.name)
def test_coroutine_bodies_keep_only_what_the_collector_sees(path):
    for name, body in coroutine_bodies(code(path)):
        faults = suspension_faults(body)
        assert not faults, f"{path.name}: {name}: {faults}"


@pytest.mark.parametrize("body, faults", [
    ("Ref a = f(); co_await g(); h(a.get());", ["kept across a co_await: Ref a ="]),
    ("std::optional<frame::Error> e; try { co_await g(); } catch (frame::Error& x) {}",
     ["kept across a co_await: std::optional<"]),
    ("for (;;) { auto [a, b] = f(); co_await g(); }", ["kept across a co_await: auto ["]),
    ("co_await sleep(g, frame::from_long(1).get());",
     ["temporary of frame::from_long() across a co_await"]),
    ("{ Ref a = f(); use(a); } co_await g();", []),
    ("frame::Kept a(\"a\", f()); co_await g(); Ref b = co_await h(); use(b);", []),
    ("co_await Ref::borrow(PyList_GET_ITEM(items.get(), i)); Ref last = f();", []),
], ids=["ref", "optional error", "binding", "temporary", "scoped", "kept", "after"])
def test_the_suspension_rule_itself(body, faults):
    assert suspension_faults(body) == faults


# ---- the HTTP listener's thread never touches the interpreter ------------------------------
HTTP_ROOM = WATCHER / "ops" / "http"
# http.* is the hook object's side (with the GIL); everything else runs on the listener's
# thread, or is called from it, without the GIL.
THREAD_SIDE = sorted(p for p in HTTP_ROOM.glob("*.[ch]*") if p.stem != "http")


@pytest.mark.parametrize("path", THREAD_SIDE, ids=lambda p: p.name)
def test_the_listeners_side_calls_nothing_of_python(path):
    text = code(path)
    assert not re.search(r"\bPy[A-Z]\w*\s*\(|\bPy_\w+\b|frame::(Ref|Text|Error|check|call)\b", text), path.name
    assert "Python.h" not in path.read_text(), path.name
