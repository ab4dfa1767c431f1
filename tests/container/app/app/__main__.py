"""python3.14 -m app [MODE]: prints one start-up line with the version it runs, then
  idle     waits for ever (the default);
  save     keeps saving a profile's cookies and settings on the profile store;
  browser  starts chromium headless on a profile's user-data directory, reports how that
           went, and waits;
  exit N   ends at once with status N;
  stubborn ignores SIGTERM and waits for ever;
  graceful on SIGTERM takes a second to shut down, then exits 0;
  writes   adds to run-time files in its working copy (uploads/, data.sqlite) and rewrites
           its tracked settings.json, as applications do, then waits."""

import os
import signal
import socket
import subprocess
import sys
import time

from app.version import VERSION
import core.sitenest

PROFILES = os.environ.get("APP_PROFILES", "/data/sitenests")


def say(text):
    print(f"app: {text}", flush=True)


def manager():
    return core.sitenest.SitenestManager(PROFILES)


def save():
    profile = manager().create_profile("shop", display_name="Shop")
    profile.ensure_dirs()
    # A snapshot of some size, so that a kill can land inside a write.
    cookies = [{"name": f"c{i}", "value": "v" * 400, "domain": "shop.test", "path": "/"}
               for i in range(400)]
    n = 0
    while True:
        n += 1
        cookies[0]["value"] = str(n)
        profile.save_cookies(cookies)
        profile.update_config(saves=n)
        if n % 50 == 0:
            say(f"saved {n}")


def browser():
    profile = manager().create_profile("site")
    profile.ensure_dirs()
    argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
            f"--user-data-dir={profile.user_data_dir}", "about:blank"]
    release = os.environ.get("APP_RELEASE_STALE_LOCK") == "1"
    if release:
        # The profile volume belongs to this one container (see the docs): a lock of another
        # host can only be a former container's.
        say(f"release_stale_lock: {profile.release_stale_lock(True)}")
    with open("/tmp/browser.err", "w+") as errors:
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errors)
        # A browser that took the profile keeps running; one that refused it ends at once.
        try:
            status = child.wait(timeout=8)
        except subprocess.TimeoutExpired:
            say(f"browser running pid={child.pid}")
            child.wait()
            return
        errors.seek(0)
        reason = [line for line in errors.read().splitlines() if "in use" in line]
    say(f"browser exited {status}: {reason[:1]}")
    while True:
        time.sleep(3600)


def writes():
    # None of them is ignored by .gitignore: what an update's clean would remove.
    os.makedirs("/app/uploads", exist_ok=True)
    with open("/app/uploads/photo.png", "ab") as f:
        f.write(b"PNG")
    with open("/app/data.sqlite", "ab") as f:
        f.write(b"row\n")
    with open("/app/settings.json", "w") as f:
        f.write('{"theme": "dark"}\n')
    say("wrote run-time files")


def shut_down(signum, frame):
    say("shutting down")
    time.sleep(1)
    sys.exit(0)


def main(argv):
    mode = argv[0] if argv else "idle"
    say(f"started version={VERSION} pid={os.getpid()} host={socket.gethostname()} mode={mode}")
    if mode == "save":
        save()
    elif mode == "browser":
        browser()
    elif mode == "exit":
        sys.exit(int(argv[1]))
    elif mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif mode == "graceful":
        signal.signal(signal.SIGTERM, shut_down)
    elif mode == "writes":
        writes()
    while True:
        time.sleep(3600)


main(sys.argv[1:])
