"""Import time in a fresh interpreter: each module against importing just the standard
modules it binds (for core.sitenest also the host's core.logger, which it imports at
import). Every launch is a new process; the child times its own import statement, and the
parent times the whole launch."""

import subprocess
import sys
import time

import paths
import timing

MODULES = {
    "core.sitenest": "import core.sitenest",
    "shipwarden": "import shipwarden",
}
BASELINES = {
    "core.sitenest": "import json, os, os.path, shutil, time, pathlib, typing, core.logger",
    "shipwarden": "import asyncio, asyncio.coroutines, os, os.path, subprocess, sys, time, "
                  "pathlib",
}
CHILD = ("import time as _t; _t0 = _t.perf_counter(); {stmt}; "
         "print(_t.perf_counter() - _t0)")


def _launch(stmt, env):
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", CHILD.format(stmt=stmt)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return float(out), time.perf_counter() - t0


def _uncompiled(env):
    """Modules of the import that run from source: their byte code would be compiled anew at
    every launch."""
    probe = ("import sys, importlib.util, os; import core.sitenest, shipwarden; "
             "print('\\n'.join(m.__file__ for m in list(sys.modules.values()) "
             "if getattr(m, '__file__', '') and m.__file__.endswith('.py') and not "
             "os.path.exists(importlib.util.cache_from_source(m.__file__))))")
    out = subprocess.run([sys.executable, "-c", probe], env=env, check=True,
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def run(rounds, rng, table, report):
    env = paths.child_env()
    # One launch that may write byte code (the host's stand-in modules have none until then).
    warm = dict(env)
    warm.pop("PYTHONDONTWRITEBYTECODE", None)
    subprocess.run([sys.executable, "-c", "import core.sitenest, shipwarden"], env=warm,
                   check=True)
    missing = _uncompiled(env)
    table.add("byte-compiled standard library and host modules",
              "yes" if not missing else f"NO: {len(missing)} modules from source",
              "all compiled", not missing)
    for name, stmt in MODULES.items():
        variants = {"module": lambda s=stmt: _launch(s, env),
                    "baseline": lambda s=BASELINES[name]: _launch(s, env)}
        results = {k: [] for k in variants}

        def keep(res):
            for k, v in res.items():
                results[k].append(v)

        timing.interleave(variants, rounds, rng, check=keep)
        imp = {k: [v[0] for v in vs] for k, vs in results.items()}
        whole = {k: [v[1] for v in vs] for k, vs in results.items()}
        r_imp = timing.ratio(imp, "module", "baseline")
        r_whole = timing.ratio(whole, "module", "baseline")
        report[f"import_{name}"] = (timing.median(imp["module"]), timing.median(imp["baseline"]),
                                    r_imp, r_whole)
        table.add(f"import {name}, fresh interpreter ({rounds} rounds)",
                  f"{timing.fmt_time(timing.median(imp['module']))} vs "
                  f"{timing.fmt_time(timing.median(imp['baseline']))} for its standard modules; "
                  f"whole launch {timing.fmt_time(timing.median(whole['module']))} vs "
                  f"{timing.fmt_time(timing.median(whole['baseline']))} ({r_whole:.3f})")
        table.add(f"  {name}: import / standard modules' import", f"{r_imp:.3f}", "<= 1.15",
                  r_imp <= 1.15)


