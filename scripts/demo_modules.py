"""Demo scene: both modules import; the preset catalogue and the git runner at work."""

import os
import tempfile

import core.sitenest as sitenest
import shipwarden

print("core.sitenest names:", ", ".join(k for k in vars(sitenest) if not k.startswith("__")))
print("shipwarden names:   ", ", ".join(k for k in vars(shipwarden) if not k.startswith("_")))

print("\nPreset catalogue from the host's site list:")
for name, preset in sitenest.get_preset_profiles().items():
    print(f"  {name:<12} {preset['display_name']:<12} login={preset['login_url'] or '-'}"
          f"  detect={preset['detect_url'] or '-'}")

print("\nThe watcher's log line and git runner:")
shipwarden.log("hello from the deploy watcher")
with tempfile.TemporaryDirectory() as tmp:
    rc, out, err = shipwarden.run_git(["init", "-q", "-b", "main"], tmp)
    shipwarden.log(f"git init -> rc={rc}")
    rc, out, err = shipwarden.run_git(["rev-parse", "HEAD"], tmp)
    shipwarden.log(f"git rev-parse HEAD in an empty repository -> rc={rc}, err={err.strip()!r}")
    rc, out, err = shipwarden.run_git(["status"], os.path.join(tmp, "missing"))
    shipwarden.log(f"git status in a missing directory -> rc={rc}, err={err!r}")
