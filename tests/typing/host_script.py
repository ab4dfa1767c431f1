"""A host-style script that uses every public name; type-checked with mypy --strict."""

import asyncio
from pathlib import Path

import core.sitenest as sn
import shipwarden as sw


def profiles(root: Path) -> list[str]:
    presets: dict[str, dict[str, str]] = sn.get_preset_profiles()
    cache = sn._PRESET_PROFILES_CACHE
    extra: dict[str, dict[str, str]] = sn.PRESET_PROFILES
    sn.logger.info("presets: %d %d %s", len(presets), len(extra), cache is None)
    manager: sn.SitenestManager = sn.get_sitenest_manager()
    shared = sn._profile_manager
    local = sn.SitenestManager(str(root))
    record: sn.Sitenest = local.create_profile("site", display_name="Site", login_url="", detect_url="")
    record.ensure_dirs()
    record.update_config(display_name="Site", home_url="https://example.com/")
    record.save_cookies([{"name": "sid", "value": "1"}])
    cookies = record.load_cookies()
    record.clear_cookies()
    size: float = record.get_size_mb() + local.get_total_size_mb()
    info = record.to_dict()
    ok: bool = record.is_initialized() and record.delete_profile() and local.delete_profile("site")
    direct = sn.Sitenest("other", sn.Path(root), {"display_name": "Other"})
    names = local.get_preset_names() + local.init_presets()
    listed = [str(p["name"]) for p in local.list_profiles()]
    same = local.get_profile("site").profile_dir == direct.base_dir / "site"
    print(manager.base_dir, shared, cookies, size, info, ok, same, sn.json, sn.os, sn.shutil,
          sn.time, sn.Any, sn.Dict, sn.List, sn.Optional, sn.get_logger)
    return names + listed


def watcher(repo: str) -> None:
    sw.log(f"{sw.DEFAULT_REPO} {sw.DEFAULT_BRANCH} {sw.DEFAULT_INTERVAL} {sw.origin_credential}")
    rc, out, err = sw.run_git(["rev-parse", "HEAD"], repo, timeout=10)
    local = sw.get_local_head(repo)
    remote = sw.get_remote_head(repo, "main")
    files = sw.get_changed_files(repo, local or "", remote or "")
    restart, code, other = sw.should_restart(files)
    patterns = sw.RESTART_TRIGGER_PATTERNS + sw.NO_RESTART_PATTERNS
    if restart and code and not other and patterns and rc == 0 and out and not err:
        sw.trigger_restart(f"{len(code)} code file(s) changed")
    asyncio.run(sw.watch_loop(repo, "main", 60))
    sw.main()
    print(sw.asyncio, sw.os, sw.subprocess, sw.sys, sw.time, sw.Path)
