"""Demo scene: both modules import; what each offers its host, the preset catalogue, and the
git runner at work."""

import inspect
import os
import tempfile

import core.sitenest as sitenest
import shipwarden


def signature(function):
    """name(parameters) -> result, the annotations as the module writes them (strings)."""
    sig = inspect.signature(function)
    shown = []
    for p in sig.parameters.values():
        text = p.name + (f": {p.annotation}" if p.annotation is not p.empty else "")
        shown.append(text + (f" = {p.default!r}" if p.default is not p.empty else ""))
    result = "" if sig.return_annotation is sig.empty else f" -> {sig.return_annotation}"
    return f"{function.__name__}({', '.join(shown)}){result}"


def interface(module, what):
    """The module's own classes and functions with their signatures, and its constants: what
    a host calls. The standard modules and typing names it binds for its own use are left out."""
    print(f"{module.__name__}: {what}")
    own = {k: v for k, v in vars(module).items()
           if not k.startswith("_") and getattr(v, "__module__", None) == module.__name__}
    for name, value in own.items():
        if inspect.isclass(value):
            print(f"  class {name}")
    for name, value in own.items():
        if callable(value) and not inspect.isclass(value):
            print(f"  {signature(value)}")
    for name, value in vars(module).items():
        if name.isupper() and not name.startswith("_") and isinstance(value, (int, str, tuple)):
            print(f"  {name} = {value!r}")
    print()


interface(sitenest, "the browser profile store (one profile per website)")
interface(shipwarden, "the deploy watcher (settings: QUOLVAT_AUTO_DEPLOY_*, docs/settings.md)")

print("Preset catalogue from the host's site list:")
for name, preset in sitenest.get_preset_profiles().items():
    print(f"  {name:<12} {preset['display_name']:<12} login={preset['login_url'] or '-'}"
          f"  detect={preset['detect_url'] or '-'}")


def first_line(text):
    return text.strip().splitlines()[0] if text.strip() else "(nothing)"


print("\nThe watcher's log line, and its git runner, which folds every outcome into "
      "(status, output, error):")
shipwarden.log("hello from the deploy watcher")
with tempfile.TemporaryDirectory() as tmp:
    rc, out, err = shipwarden.run_git(["init", "-q", "-b", "main"], tmp)
    shipwarden.log(f"git init -> status {rc}")
    rc, out, err = shipwarden.run_git(["rev-parse", "HEAD"], tmp)
    shipwarden.log(f"git rev-parse HEAD in an empty repository -> status {rc}: {first_line(err)}")
    rc, out, err = shipwarden.run_git(["status"], os.path.join(tmp, "missing"))
    shipwarden.log(f"git status in a missing directory -> status {rc}: {first_line(err)}")
