"""Demo of the browser profile store on its built-in defaults.

A throw-away home directory stands in for the user's, so the default root
(~/.quolvat/sitenests) lands in a temporary directory. The stand-in host's site list seeds the
preset profiles, one profile is created with its own settings, a login's cookies are saved and
loaded back, and every profile is listed with its size.

Run from the repository root after `make build`:  .venv/bin/python scripts/demo_sitenest.py
"""

import os
import pathlib
import shutil
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / os.environ.get("QUOLVAT_BUILD", "build")
sys.path[:0] = [str(BUILD / "python"), str(ROOT / "host")]


def table(rows, columns):
    """Rows of dictionaries as a plain text table with a header line."""
    cells = [[str(row[key]) for key, _ in columns] for row in rows]
    titles = [title for _, title in columns]
    widths = [max([len(t)] + [len(c[i]) for c in cells]) for i, t in enumerate(titles)]
    line = lambda values: "  ".join(v.ljust(w) for v, w in zip(values, widths)).rstrip()
    out = [line(titles), line(["-" * w for w in widths])]
    out += [line(c) for c in cells]
    return "\n".join(out)


def main():
    home = tempfile.mkdtemp(prefix="sitenest-demo-")
    os.environ["HOME"] = home
    try:
        return run(home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run(home):
    import core.sitenest as sitenest

    if not hasattr(sitenest.Sitenest, "ensure_dirs"):
        print("This build of core.sitenest has no profile record yet; nothing to show.",
              file=sys.stderr)
        return 2

    print(f"Temporary home: {home}")
    print("(Lines stamped INFO are the store's own log records, through the host's logger.)\n")
    manager = sitenest.get_sitenest_manager()
    print(f"Profile root: {manager.base_dir}")
    print(f"Preset profiles from the host's site list: {', '.join(manager.get_preset_names())}")
    print(f"Seeded: {', '.join(manager.init_presets()) or '(none)'}\n")

    profile = manager.create_profile("demo_shop", display_name="Demo Shop",
                                     login_url="https://shop.example/login",
                                     detect_url="https://shop.example/account")
    # The browser would fill its user-data directory during a session.
    profile.user_data_dir.mkdir(parents=True, exist_ok=True)
    (profile.user_data_dir / "Local State").write_bytes(os.urandom(96 * 1024))

    if hasattr(profile, "save_cookies"):
        cookies = [
            {"name": "session", "value": "d3m0", "domain": "shop.example", "path": "/"},
            {"name": "lang", "value": "fr", "domain": "shop.example", "path": "/"},
        ]
        profile.save_cookies(cookies)
        loaded = manager.get_profile("demo_shop").load_cookies()
        print(f"Saved {len(cookies)} cookies, loaded back {len(loaded)}: "
              f"{', '.join(c['name'] for c in loaded)} (same as saved: {loaded == cookies})\n")
    else:
        print("Note: this build's profile record has no cookie operations yet; "
              "skipping the cookie round trip.\n")

    # Presets are listed once they hold something.
    example = manager.get_profile("example")
    example.update_config(display_name="Example (work account)")

    rows = manager.list_profiles()
    for row in rows:
        row["size"] = f"{row['size_mb']:.2f} MB"
        row["initialized"] = "yes" if row["initialized"] else "no"
        row["has_cookies"] = "yes" if row["has_cookies"] else "no"
        row["login_url"] = row["login_url"] or "-"
    print(table(rows, [("name", "Profile"), ("display_name", "Display name"),
                       ("login_url", "Login URL"), ("has_cookies", "Cookies"),
                       ("size", "Size")]))
    directories = sorted(p.name for p in manager.base_dir.iterdir())
    print(f"\nProfiles listed: {len(rows)} of {len(directories)} directories")
    unlisted = [name for name in directories if name not in {r["name"] for r in rows}]
    if unlisted:
        print(f"  list_profiles() reports a profile once its directory holds something;\n"
              f"  {', '.join(unlisted)}: seeded from the site list, still empty")
    print(f"Total size: {manager.get_total_size_mb():.3f} MB")

    manager.delete_profile("demo_shop")
    print(f"After deleting demo_shop: {[r['name'] for r in manager.list_profiles()]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
