"""Child of counts.py: imports the module, then measures one tree `reps` times by one route.
Run under strace or callgrind; the difference between two repetition counts is the walk's."""

import pathlib
import sys

import paths

paths.setup()

import core.sitenest  # noqa: E402
import routes  # noqa: E402

route, tree, reps = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
rec = core.sitenest.Sitenest(tree.name, tree.parent)
walk = {
    "native": rec.get_size_mb,
    "rglob": lambda: routes.rglob_total(tree),
    "scandir": lambda: routes.scandir_total(tree),
}[route]
walk()  # warm: first-call imports and caches are not the walk's
for _ in range(reps):
    walk()
