"""The pure-Python size walks the native one is measured against, each with the same
semantics: every regular file beneath a directory (links followed to their target, links to
directories not descended, hidden entries included), an OSError from one stat() skipping that
file, unreadable directories contributing nothing."""

import os
import pathlib


def rglob_total(path):
    """pathlib's route: rglob("*"), is_file(), stat()."""
    total = 0
    for p in path.rglob("*"):
        if p.is_file():
            try:
                total += p.stat().st_size
            except OSError:
                pass
    return total


def scandir_total(path):
    """An os.scandir walk: the d_type answers "is it a directory" without a stat, and one
    stat (following links) per non-directory entry gives both "regular file?" and the size."""
    total = 0
    pending = [os.fspath(path)]
    while pending:
        top = pending.pop()
        try:
            with os.scandir(top) as it:
                entries = list(it)
        except OSError:
            continue
        for e in entries:
            try:
                if e.is_dir(follow_symlinks=False):
                    pending.append(e.path)
                    continue
                st = e.stat()
            except OSError:
                continue
            if (st.st_mode & 0o170000) == 0o100000:
                total += st.st_size
    return total


class PythonRoute:
    """While active, pathlib.Path.rglob is a wrapper defined here, so the module sees a
    rebound method and measures through its own Python route (rglob, is_file, stat), with
    the rest of its code unchanged."""

    def __enter__(self):
        self._orig = pathlib.Path.rglob
        orig = self._orig

        def rglob(self, pattern, *args, **kwargs):
            return orig(self, pattern, *args, **kwargs)

        pathlib.Path.rglob = rglob
        return self

    def __exit__(self, *exc):
        pathlib.Path.rglob = self._orig
        return False
