"""Run in a child interpreter by test_hostile_inputs.py, so that a crash of the module shows
as a dead child rather than a dead test run. Reads a JSON request on standard input, compares
the module with the plain Python route of the same steps, and prints one JSON list of
mismatches. Each case is announced on standard error first, so a crash names its case."""

import json
import logging
import math
import os
import pathlib
import stat
import sys

import core.sitenest as s

s._PRESET_PROFILES_CACHE = {
    "example": {"display_name": "Example", "login_url": "https://example.com/login",
                "detect_url": "https://example.com/"}
}
KEYS = ("display_name", "login_url", "detect_url")
records = []


class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelname, record.getMessage()))


logger = logging.getLogger("quolvat.core.sitenest")
logger.addHandler(Keep())
logger.propagate = False
mismatches = []


def announce(case):
    sys.stderr.write(f"case {case!r}\n")
    sys.stderr.flush()


def outcome(fn):
    """(exception type name, text) or ("ok", result)."""
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the point is to compare what is raised
        return (type(e).__name__, str(e))


def same(a, b):
    """Equality that treats NaN as equal to itself, for the settings a file can hold."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


# ---- profile names ----

def python_route(name, root):
    if ".." in name or "/" in name or "\\" in name or name in ("", "."):
        raise ValueError("Invalid profile name: " + name)
    profile_dir = (root / name).resolve()
    if not profile_dir.is_relative_to(root.resolve()):
        raise ValueError(f"Profile name '{name}' causes path escape: {profile_dir}")
    return profile_dir


def tree(top):
    found = set()
    for dirpath, dirnames, filenames in os.walk(top):
        for entry in dirnames + filenames:
            found.add(os.path.join(dirpath, entry))
    return found


def check_names(names, sandbox):
    # Two roots of equal length: the module works in one, the Python route in the other, so
    # length limits of the file system hit both alike.
    root, mirror = sandbox / "r1", sandbox / "r2"
    root.mkdir()
    mirror.mkdir()
    outside = tree(sandbox) - {str(root), str(mirror)}
    for name in names:
        announce(name)
        got = outcome(lambda: s.Sitenest(name, root))
        want = outcome(lambda: python_route(name, mirror))
        if got[0] != want[0] or (got[0] != "ok" and got[1] != want[1].replace("/r2", "/r1")):
            mismatches.append(["construct", name, got[:2] if got[0] != "ok" else "ok",
                               want if want[0] != "ok" else "ok"])
            continue
        if got[0] != "ok":
            continue
        rec = got[1]
        if not rec.profile_dir.is_relative_to(root.resolve()):
            mismatches.append(["escape", name, str(rec.profile_dir)])
            continue
        made = outcome(rec.ensure_dirs)
        model = outcome(lambda: want[1].mkdir(parents=True, exist_ok=True))
        if made[0] != model[0]:
            mismatches.append(["ensure_dirs", name, made[0], model[0]])
        if made[0] == "ok":
            rec.save_cookies([{"n": len(name)}])
            if rec.load_cookies() != [{"n": len(name)}]:
                mismatches.append(["cookies round trip", name])
            if rec.delete_profile() is not True:
                mismatches.append(["delete", name, records[-1]])
    now = tree(sandbox)
    strays = sorted(p for p in now - outside
                    if not (p.startswith(str(root) + "/") or p.startswith(str(mirror) + "/")
                            or p in (str(root), str(mirror))))
    if strays or not outside <= now:
        mismatches.append(["outside the roots", strays, sorted(outside - now)])


# ---- hostile file contents ----

def expected_config(path, rec_before):
    """Step 9 of construction, by the Python route."""
    values = dict(rec_before)
    try:
        if not path.exists():
            return values, {}, []
        store = json.loads(path.read_text(encoding="utf-8"))
        got = [store.get(k, values[k]) for k in KEYS]
        return dict(zip(KEYS, got)), store, []
    except Exception as e:  # noqa: BLE001
        return values, {}, [("WARNING", f"Failed to load profile config (example): {e}")]


def expected_cookies(path):
    """load_cookies by the Python route: (result, hint, records)."""
    hint, logged = None, []
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
        value = data.get("cookies", [])
        hint = len(value) > 0
        logged.append(("INFO", f"Loaded {len(value)} cookies (example)"))
        if type(value) is not list:
            raise TypeError("Expected list, got " + type(value).__name__)
        return value, hint, logged
    except Exception as e:  # noqa: BLE001
        logged.append(("ERROR", f"Failed to load cookies (example): {e}"))
        return [], hint, logged


def make(path, content):
    if content == "<directory>":
        path.mkdir()
        (path / "inside").write_text("{}")
    else:
        path.write_bytes(content.encode("latin-1"))


def check_files(cases, sandbox):
    base = {"display_name": "Example", "login_url": "https://example.com/login",
            "detect_url": "https://example.com/"}
    for i, content in enumerate(cases):
        root = sandbox / f"files{i}"
        profile = root / "example"
        profile.mkdir(parents=True)
        announce(content[:60])

        make(profile / "config.json", content)
        del records[:]
        rec = s.Sitenest("example", root)
        values, store, logged = expected_config(profile / "config.json", base)
        if records != logged:
            mismatches.append(["config records", content[:60], records[:], logged])
        for k in KEYS:
            if not same(getattr(rec, k), values[k]):
                mismatches.append(["config " + k, content[:60], repr(getattr(rec, k))])
        if type(rec._custom_config) is not dict or repr(rec._custom_config) != repr(store):
            mismatches.append(["config store", content[:60], repr(rec._custom_config)[:80]])
        rec.to_dict()  # the description copes with whatever the settings hold

        make(profile / "cookies.json", content)
        del records[:]
        result = rec.load_cookies()
        want, hint, logged = expected_cookies(profile / "cookies.json")
        if records != logged or rec._is_logged_in is not hint or result != want:
            mismatches.append(["cookies", content[:60], records[:], logged, repr(result)[:80]])


def deep(n):
    value = []
    for _ in range(n):
        value = [value]
    return value


def check_saves(sandbox):
    """Values the encoder refuses or writes oddly: an error record and the old file, or a
    file that loads back."""
    rec = s.Sitenest("example", sandbox / "saves")
    rec.save_cookies([{"v": "old"}])
    before = rec.cookies_file.read_bytes()
    announce("huge int")
    cookies = [{"v": 10**5000}]
    del records[:]
    rec.save_cookies(cookies)
    want = outcome(lambda: json.dumps(cookies, ensure_ascii=False, indent=2))
    if (records != [("ERROR", f"Failed to save cookies (example): {want[1]}")]
            or rec.cookies_file.read_bytes() != before):
        mismatches.append(["save huge int", records[:], want[0]])
    # Deep, but within what the encoder and the parser handle: it comes back whole. (The
    # encoder's indentation makes very deep saves quadratic in the interpreter itself; files
    # too deep for the parser are among the hostile files above.)
    announce("deep")
    rec.save_cookies([{"v": deep(1500)}])
    if rec.load_cookies() != [{"v": deep(1500)}]:
        mismatches.append(["deep round trip"])
    announce("nan")
    rec.save_cookies([{"v": float("nan"), "w": float("inf")}])
    back = rec.load_cookies()[0]
    if not (math.isnan(back["v"]) and back["w"] == math.inf):
        mismatches.append(["save nan", repr(back)])
    leftovers = sorted(set(os.listdir(rec.profile_dir)) - {"cookies.json"})
    if leftovers:
        mismatches.append(["save leftovers", leftovers])


def check_targets(sandbox):
    """Whatever stands where a file is written is kept, as a write in place keeps it, and
    nothing blocks: a fifo that nobody reads ends in the error record, a link (out of the
    root too) is written through to its target and stays a link."""
    for attr, write, failed in [
            ("cookies_file", lambda r: r.save_cookies([{"v": 1}]), "Failed to save cookies"),
            ("config_file", lambda r: r.update_config(v=1), "Failed to update profile config")]:
        root = sandbox / f"targets-{attr}"
        rec = s.Sitenest("example", root)
        rec.ensure_dirs()
        target = getattr(rec, attr)
        announce(attr + " fifo")
        os.mkfifo(target)
        del records[:]
        write(rec)
        want = ("ERROR", f"{failed} (example): [Errno 6] No such device or address: "
                         f"{str(target)!r}")
        if not stat.S_ISFIFO(target.lstat().st_mode) or records[-1:] != [want]:
            mismatches.append(["fifo", attr, records[-1:]])
        announce(attr + " symlink")
        victim = sandbox / f"victim-{attr}"
        victim.write_text("outside")
        target.unlink()
        target.symlink_to(victim)
        write(rec)
        if not target.is_symlink() or json.loads(victim.read_text())[
                "v" if attr == "config_file" else "cookies"] in (None, []):
            mismatches.append(["symlink not written through", attr])


request = json.loads(sys.stdin.read())
sandbox = pathlib.Path(request["sandbox"])
if "names" in request:
    check_names(request["names"], sandbox)
if "files" in request:
    check_files(request["files"], sandbox)
    check_saves(sandbox)
    check_targets(sandbox)
print(json.dumps(mismatches, default=repr))
