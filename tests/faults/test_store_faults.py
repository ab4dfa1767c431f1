"""Real faults under the profile store's two files: a file system out of space, out of
inodes or read-only, writers killed at random moments, readers and writers side by side,
syscalls failed by strace. Whatever happens, "cookies.json" and "config.json" hold the old or
the new whole snapshot, a failed write leaves no temporary file behind (a killed writer's goes
at the next save, clear or measurement), and the failure ends in the error record.

Each destructive harness also runs a plain in-place writer (what a naive `write_text` does)
and shows that the same harness does catch torn files there."""

import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from faultkit import child_env, need_tool
from record_support import leftovers, logs, presets, root, sitenest, tmpfs, writer  # noqa: F401

KILL_TRIALS = 200  # per writer; both writers together take a few seconds


def strerror_record(prefix, errno_, path):
    return ("ERROR", f"{prefix}[Errno {errno_}] {os.strerror(errno_)}: {str(path)!r}")


# ---- the file system beneath: out of space, out of inodes, read-only ----

def too_small_for_the_write(fs):
    """The write itself does not fit; the failed attempt gives its space back."""
    return lambda: None


def out_of_inodes(fs):
    fillers = []
    with pytest.raises(OSError):  # use up every inode that is left
        for i in range(100):
            filler = fs / f"filler{i}"
            filler.touch()
            fillers.append(filler)
    # One inode is enough: the rename gives the old file's back.
    return fillers[-1].unlink


def read_only(fs):
    subprocess.run(["mount", "-o", "remount,ro", str(fs)], check=True)
    return lambda: subprocess.run(["mount", "-o", "remount,rw", str(fs)], check=True)


# name -> (tmpfs options, value written under the fault, the fault (returns its undoing), errno)
FS_FAULTS = {
    "out of space": ("size=64k,mode=0700", "x" * 200_000, too_small_for_the_write, 28),
    "out of inodes": ("size=4m,nr_inodes=12,mode=0700", "new", out_of_inodes, 28),
    "read-only": ("size=1m,mode=0700", "new", read_only, 30),
}


@pytest.mark.parametrize("fault", FS_FAULTS)
def test_file_system_fault_keeps_old_file(sitenest, presets, logs, tmpfs, writer, fault):
    options, value, make_fault, errno_ = FS_FAULTS[fault]
    attr, write, prefix = writer
    fs = tmpfs(options)
    rec = sitenest.Sitenest("example", fs)
    write(rec, "old")
    target = getattr(rec, attr)
    before = target.read_bytes()
    undo = make_fault(fs)
    write(rec, value)  # read-only: ensure_dirs meets the existing directory, nothing raises
    assert target.read_bytes() == before
    assert logs()[-1] == strerror_record(prefix, errno_, target)
    assert leftovers(rec.profile_dir, target.name) == []
    undo()
    write(rec, "new again")
    assert b'"new again"' in target.read_bytes()
    assert leftovers(rec.profile_dir, target.name) == []


# ---- writers killed with SIGKILL at random moments ----

def big_snapshot(tag):
    return [{"tag": tag, "n": i, "v": "\u00e9" * 400} for i in range(300)]


def in_place_save(rec, cookies):
    """The control: what the store would do without its temporary file."""
    text = json.dumps({"saved_at": time.time(), "count": len(cookies), "cookies": cookies},
                      ensure_ascii=False, indent=2)
    rec.cookies_file.write_text(text, encoding="utf-8")


def fork_writer(save, rec, cookies):
    pid = os.fork()
    if pid == 0:  # the child writes until it is killed; it never returns into pytest
        try:
            while True:
                save(rec, cookies)
        finally:
            os._exit(1)
    return pid


def kill_trials(save, rec, trials, seed):
    """Returns (torn, temporaries): trials that left a file that is neither snapshot, and
    trials that left a temporary file behind."""
    rng = random.Random(seed)
    old = big_snapshot("initial")
    rec.save_cookies(old)
    start = time.perf_counter()
    rec.save_cookies(old)
    window = 3 * (time.perf_counter() - start)
    torn, temporaries = [], 0
    for trial in range(trials):
        new = big_snapshot(trial)
        pid = fork_writer(save, rec, new)
        time.sleep(rng.uniform(0, window))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status), "the writer ended before it was killed"
        extra = leftovers(rec.profile_dir, "cookies.json")
        if extra:
            temporaries += 1
            assert all(re.fullmatch(r"\.cookies\.json\.[0-9a-f]{16}\.tmp", e) for e in extra)
            # Its writer is dead: the next measurement removes it, young as it is.
            rec.get_size_mb()
            assert leftovers(rec.profile_dir, "cookies.json") == []
        try:
            snapshot = json.loads(rec.cookies_file.read_bytes())
            assert snapshot["cookies"] in (old, new)
            assert snapshot["count"] == len(snapshot["cookies"])
            old = snapshot["cookies"]
        except (ValueError, KeyError, AssertionError):
            torn.append(trial)
            rec.save_cookies(old)
    return torn, temporaries


@pytest.mark.slow
@pytest.mark.no_refleak
def test_writer_killed_at_random_moments(sitenest, presets, root):
    rec = sitenest.Sitenest("example", root)
    torn, temporaries = kill_trials(sitenest.Sitenest.save_cookies, rec, KILL_TRIALS, 1)
    assert torn == []
    assert os.stat(rec.cookies_file).st_mode & 0o777 == 0o600
    # A kill between creating and renaming the temporary file leaves it behind (nothing
    # runs after SIGKILL); it is hidden, the next save is unaffected, and the next save,
    # clear or measurement removes it (test_leftovers).
    print(f"native writer: {temporaries} of {KILL_TRIALS} kills left a temporary file")

    control = sitenest.Sitenest("control", root)
    torn, _ = kill_trials(in_place_save, control, KILL_TRIALS, 2)
    assert torn, "the harness never caught an in-place writer mid-write"
    print(f"in-place control: {len(torn)} of {KILL_TRIALS} kills left a torn file")


# ---- a reader beside a writer ----

READER_WRITER_CHILD = textwrap.dedent(
    """
    import json, pathlib, sys, time
    import core.sitenest as s
    s._PRESET_PROFILES_CACHE = {}
    rec = s.Sitenest("example", pathlib.Path(sys.argv[1]))

    def in_place(cookies):  # the control: what the store would do without its temporary file
        text = json.dumps({"saved_at": time.time(), "count": len(cookies), "cookies": cookies},
                          ensure_ascii=False, indent=2)
        rec.cookies_file.write_text(text, encoding="utf-8")

    save = rec.save_cookies if sys.argv[2] == "native" else in_place
    small = [{"n": i} for i in range(3)]
    large = [{"n": i, "v": "\\u00e9" * 400} for i in range(2000)]
    rec.save_cookies(small)
    print("ready", flush=True)
    end = time.monotonic() + float(sys.argv[3])
    while time.monotonic() < end:
        save(large)
        save(small)
    """
)


@pytest.mark.slow
@pytest.mark.no_refleak
@pytest.mark.parametrize("kind", ["native", "in-place control"])
def test_reader_beside_writer(sitenest, presets, root, logs, kind):
    root.mkdir()
    child = subprocess.Popen([sys.executable, "-c", READER_WRITER_CHILD, str(root),
                              "native" if kind == "native" else "control", "1.5"],
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    reader = sitenest.Sitenest("example", root)
    sizes, failures, reads = set(), 0, 0
    try:
        assert child.stdout.readline() == "ready\n"
        while child.poll() is None:
            before = len(logs())
            sizes.add(len(reader.load_cookies()))
            failures += any(level == "ERROR" for level, _ in logs()[before:])
            reads += 1
    finally:
        _, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    if kind == "native":
        assert "ERROR" not in err
        assert [r for r in logs() if r[0] != "INFO"] == []
        assert failures == 0 and sizes == {3, 2000} and reads > 10
    else:
        assert failures > 0, "the reader never met a partial file of the in-place writer"


# ---- several processes writing one profile ----

CONCURRENT_CHILD = textwrap.dedent(
    """
    import pathlib, sys
    import core.sitenest as s
    s._PRESET_PROFILES_CACHE = {}
    me = int(sys.argv[2])
    for i in range(40):
        rec = s.Sitenest("shared", pathlib.Path(sys.argv[1]))
        rec.save_cookies([{"writer": me, "i": i, "v": "x" * (500 * me)}])
        rec.update_config(writer=me, i=i, pad="y" * (300 * me))
    """
)


@pytest.mark.slow
@pytest.mark.no_refleak
def test_concurrent_writers_keep_every_file_parseable(sitenest, presets, root):
    rec = sitenest.Sitenest("shared", root)
    rec.ensure_dirs()
    children = [subprocess.Popen([sys.executable, "-c", CONCURRENT_CHILD, str(root), str(k)],
                                 env=child_env(), stderr=subprocess.PIPE, text=True)
                for k in range(1, 5)]
    bad = []
    try:
        while any(c.poll() is None for c in children):
            for path in (rec.cookies_file, rec.config_file):
                try:
                    data = path.read_bytes()
                except FileNotFoundError:
                    continue
                try:
                    json.loads(data)
                except ValueError:
                    bad.append((path.name, data[:80]))
    finally:
        for c in children:
            c.wait(timeout=60)
    assert [c.returncode for c in children] == [0, 0, 0, 0]
    errors = [c.stderr.read() for c in children]
    for c in children:
        c.stderr.close()
    assert all("ERROR" not in e for e in errors)
    assert bad == []
    # Lost updates between whole-file writers are expected; the survivor is one whole write.
    final = json.loads(rec.cookies_file.read_bytes())["cookies"][0]
    assert final["v"] == "x" * (500 * final["writer"])
    config = json.loads(rec.config_file.read_bytes())
    assert config["pad"] == "y" * (300 * config["writer"])
    assert leftovers(rec.profile_dir, "cookies.json", "config.json") == []


# ---- syscall faults injected with strace ----

STRACE_CHILD = textwrap.dedent(
    """
    import json, logging, os, pathlib, sys
    import core.sitenest as s
    s._PRESET_PROFILES_CACHE = {}
    records = []
    class Keep(logging.Handler):
        def emit(self, r):
            records.append((r.levelname, r.getMessage()))
    logger = logging.getLogger("quolvat.core.sitenest")
    logger.addHandler(Keep())
    logger.propagate = False
    rec = s.Sitenest("example", pathlib.Path(sys.argv[1]))
    if sys.argv[2] == "cookies":
        rec.save_cookies([{"value": "new"}])
    else:
        rec.update_config(value="new")
    # writev, not write: the injected write faults must not swallow the report.
    os.writev(1, [json.dumps(records).encode()])
    """
)

def strace_save(root, which, *strace_args):
    strace = need_tool("strace")
    done = subprocess.run([strace, "-f", "-qq", *strace_args, sys.executable, "-c",
                           STRACE_CHILD, str(root), which],
                          env=child_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [tuple(r) for r in json.loads(done.stdout)]


@pytest.mark.slow
@pytest.mark.no_refleak
@pytest.mark.parametrize("inject, errno_", [
    ("fsync:error=EIO", 5),
    ("rename,renameat,renameat2:error=EXDEV", 18),
    ("write:error=ENOSPC", 28),
], ids=["fsync-EIO", "rename-EXDEV", "write-ENOSPC"])
def test_injected_syscall_fault_keeps_old_file(sitenest, presets, root, writer, inject, errno_,
                                               tmp_path):
    attr, write, prefix = writer
    which = "cookies" if attr == "cookies_file" else "config"
    rec = sitenest.Sitenest("example", root)
    write(rec, "old")
    target = getattr(rec, attr)
    before = target.read_bytes()
    records = strace_save(root, which, "-o", str(tmp_path / "trace"), "-e", "inject=" + inject)
    assert records == [strerror_record(prefix, errno_, target)]
    assert target.read_bytes() == before
    assert leftovers(rec.profile_dir, target.name) == []


@pytest.mark.slow
@pytest.mark.no_refleak
def test_failed_directory_sync_still_saves(sitenest, presets, root, tmp_path):
    rec = sitenest.Sitenest("example", root)
    rec.save_cookies([{"value": "old"}])
    # The second fsync is the directory's, after the rename: the new file is already in
    # place, so only durability is weakened and the save counts as done.
    records = strace_save(root, "cookies", "-o", str(tmp_path / "trace"),
                          "-e", "inject=fsync:error=EIO:when=2")
    assert records == [("INFO", "Saved 1 cookies (example)")]
    assert rec.load_cookies() == [{"value": "new"}]
    assert leftovers(rec.profile_dir, "cookies.json") == []


@pytest.mark.slow
@pytest.mark.no_refleak
def test_trace_of_a_save_shows_the_safe_order(sitenest, presets, root, writer, tmp_path):
    attr, write, _ = writer
    which = "cookies" if attr == "cookies_file" else "config"
    rec = sitenest.Sitenest("example", root)
    write(rec, "old")
    trace = tmp_path / "trace"
    strace_save(root, which, "-y", "-o", str(trace), "-e",
                "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2,unlinkat,fcntl,close")
    target = getattr(rec, attr)
    d = re.escape(str(rec.profile_dir))
    tmp = rf"\.{re.escape(target.name)}\.[0-9a-f]{{16}}\.tmp"
    steps, fd = [], None
    for line in trace.read_text().splitlines():
        if str(rec.profile_dir) not in line:
            continue
        if m := re.search(rf'openat\(\d+<{d}>, "({tmp})", ([A-Z_|]+), 0600\) = (\d+)', line):
            flags = set(m.group(2).split("|"))
            assert {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW"} <= flags
            steps.append("create")
            fd = m.group(3)
        elif re.search(rf"fcntl\({fd}<{d}/{tmp}>, F_OFD_SETLK, \{{l_type=F_WRLCK, "
                       r"l_whence=SEEK_SET, l_start=0, l_len=0\}\) = 0", line):
            steps.append("lock")
        elif re.search(rf"close\({fd}<{d}/", line):
            steps.append("close")  # the lock goes with it
            fd = None
        elif re.search(rf"write\(\d+<{d}/{tmp}>", line):
            if steps[-1] != "write":
                steps.append("write")
        elif re.search(rf"fsync\(\d+<{d}/{tmp}>\) = 0", line):
            steps.append("fsync file")
        elif re.search(rf'renameat2?\(\d+<{d}>, "{tmp}", \d+<{d}>, "{re.escape(target.name)}"'
                       r'(, 0)?\) = 0', line):
            steps.append("rename")
        elif re.search(rf"fsync\(\d+<{d}>\) = 0", line):
            steps.append("fsync dir")
    # The lock is held from the creation until the file has its final name.
    assert steps == ["create", "lock", "write", "fsync file", "rename", "close", "fsync dir"]
