"""The fault suite reuses the fixtures of the profile store and watcher tests."""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
for sibling in ("sitenest", "shipwarden"):
    path = str(HERE.parent / sibling)
    if path not in sys.path:
        sys.path.append(path)
