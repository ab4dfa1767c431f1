"""The COPY lines of a Dockerfile (or of the Dockerfile excerpts in the docs) that copy from
the build context, as (sources, destination): deploy/Dockerfile's are what the context, the
root .dockerignore and the docs must agree with."""

import pathlib
import re

DOCKERFILE = pathlib.Path(__file__).resolve().parent.parent / "deploy" / "Dockerfile"


def context_copies(text):
    """[(sources, destination)] of every COPY without `--from` (the context's files), with
    continued lines joined and other flags dropped."""
    found = []
    for line in re.sub(r"\\\n", " ", text).splitlines():
        words = line.split()
        if not words or words[0].upper() != "COPY":
            continue
        if any(w.startswith("--from") for w in words[1:]):
            continue
        paths = [w for w in words[1:] if not w.startswith("--")]
        found.append((tuple(paths[:-1]), paths[-1]))
    return found


def deploy_copies():
    return context_copies(DOCKERFILE.read_text())


def deploy_sources():
    """Every context path deploy/Dockerfile copies, without a trailing slash."""
    return sorted({s.rstrip("/") for sources, _ in deploy_copies() for s in sources})
