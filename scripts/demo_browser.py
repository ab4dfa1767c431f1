"""Demo: a real browser reuses a site's profile.

A tiny site on 127.0.0.1 has a login form that issues a session cookie and an account page
that says whether the request is signed in. Chromium (headless, driven by Playwright) logs in
with the profile's user-data directory; the exported cookies are saved in the profile, then
restored into a fresh browser that has never seen the site; finally the browser is started
again on the same user-data directory and finds its own login.

Needs Debian's chromium on PATH and Playwright for Python; without them the scene says so
and ends with status 0. Run from the repository root after `make build`:
    .venv/bin/python scripts/demo_browser.py
"""

import os
import pathlib
import shutil
import sys
import tempfile

from login_site import account_state, launch_options, serving, sign_in

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "host")]

def say(text):
    print(text, flush=True)


def main():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        sync_playwright = None
    import core.sitenest as sitenest

    missing = [what for what, ok in [("chromium on PATH", chromium),
                                     ("Playwright for Python", sync_playwright),
                                     ("the profile record's cookie operations",
                                      hasattr(sitenest.Sitenest, "save_cookies"))] if not ok]
    if missing:
        say(f"Skipping the browser scene: needs {', '.join(missing)}.")
        return 0

    home = tempfile.mkdtemp(prefix="sitenest-browser-demo-")
    os.environ["HOME"] = home
    try:
        with serving() as server:
            return run(sitenest, sync_playwright, chromium, server, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run(sitenest, sync_playwright, chromium, site, home):
    options = launch_options(chromium, home)
    manager = sitenest.get_sitenest_manager()
    profile = manager.create_profile("loginsite", display_name="Login Site",
                                     login_url=site.url + "/login",
                                     detect_url=site.url + "/account")
    profile.ensure_dirs()
    say(f"Site: {site.url}    browser: {chromium}")
    say(f"Profile '{profile.name}' at {profile.profile_dir}")

    with sync_playwright() as pw:
        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        say(f"Chromium {context.browser.version if context.browser else ''} started on "
            f"the profile's user-data directory")
        page = sign_in(context, profile.login_url, profile.detect_url)
        say(f"Logged in through the form; the account page says: {page.inner_text('#state')}")
        cookies = context.cookies()
        profile.save_cookies(cookies)
        say(f"Saved {len(cookies)} cookie{'s' if len(cookies) != 1 else ''} "
            f"({', '.join(c['name'] for c in cookies)}) to {profile.cookies_file.name}")
        context.close()

        restored = manager.get_profile("loginsite").load_cookies()
        browser = pw.chromium.launch(**options)
        fresh = browser.new_context()
        say(f"A fresh browser before restoring: {account_state(fresh, site)}")
        fresh.add_cookies(restored)
        after = account_state(fresh, site)
        say(f"The same fresh browser after restoring: {after}")
        browser.close()

        context = pw.chromium.launch_persistent_context(str(profile.user_data_dir), **options)
        again = account_state(context, site)
        say(f"Chromium relaunched on the profile: {again}")
        context.close()

    info = manager.get_profile("loginsite").to_dict()
    say(f"Profile info: initialized={info['initialized']}, has_cookies={info['has_cookies']}, "
        f"size={info['size_mb']} MB")
    ok = (after.startswith("Signed in") and again.startswith("Signed in")
          and info["initialized"] and info["has_cookies"] and info["size_mb"] > 0)
    say("The profile carried the login both ways." if ok else "The login did not carry over.")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
