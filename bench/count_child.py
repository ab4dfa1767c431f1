"""Child of counts.py: imports the module, then measures one tree `reps` times by one route
("list": lists the profiles of a root instead). Run under strace or callgrind; the
difference between two repetition counts is the walk's. The native walk's threads come from
QUOLVAT_SITENEST_WALK_THREADS, as counts.py sets it."""

import pathlib
import sys

import paths

paths.setup()

import core.sitenest  # noqa: E402
import routes  # noqa: E402

route, tree, reps = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
core.sitenest._PRESET_PROFILES_CACHE = {}
rec = core.sitenest.Sitenest(tree.name, tree.parent)
walk = {
    "native": rec.get_size_mb,
    "list": core.sitenest.SitenestManager(str(tree)).list_profiles,
    "rglob": lambda: routes.rglob_total(tree),
    "scandir": lambda: routes.scandir_total(tree),
}[route]
walk()  # warm: first-call imports and caches are not the walk's
for _ in range(reps):
    walk()
