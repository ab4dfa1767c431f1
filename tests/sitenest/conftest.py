"""The profile record tests' fixtures (tests/sitenest/record_support.py) for every test here:
`sitenest`, `presets`, `root`, `writer`, `logs`, `tmpfs`."""

from record_support import logs, presets, root, sitenest, tmpfs, writer  # noqa: F401 (fixtures)
