"""The module body of core.sitenest and its preset catalogue."""

import logging
import os
import subprocess
import sys
import types

import pytest

import core.sitenest as sn
from kit import BUILD, ROOT

LOGGER = "quolvat.core.sitenest"


@pytest.fixture
def hostroll(monkeypatch):
    """Installs a stand-in core.hostroll whose site list the test sets; unloaded cache."""
    fake = types.ModuleType("core.hostroll")
    fake.sites = []
    fake.calls = 0

    def get_hostroll():
        fake.calls += 1
        return types.SimpleNamespace(list_sites=lambda: fake.sites)

    fake.get_hostroll = get_hostroll
    monkeypatch.setitem(sys.modules, "core.hostroll", fake)
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", None)
    return fake


def records(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def test_namespace_holds_the_public_names_in_order():
    names = [k for k in vars(sn) if not k.startswith("__")]
    assert names == [
        "json", "os", "shutil", "time", "Path", "Any", "Dict", "List", "Optional",
        "get_logger", "logger", "_PRESET_PROFILES_CACHE", "get_preset_profiles",
        "PRESET_PROFILES", "Sitenest", "SitenestManager", "_profile_manager",
        "get_sitenest_manager",
    ]
    assert sn.logger is logging.getLogger(LOGGER)
    assert sn.PRESET_PROFILES == {}
    assert sn.Sitenest.__module__ == sn.SitenestManager.__module__ == "core.sitenest"
    assert sn.get_preset_profiles.__annotations__ == {"return": "Dict[str, Dict[str, str]]"}


def test_import_touches_no_disk_and_does_not_import_hostroll(tmp_path):
    code = (
        "import sys, os; sys.path[:0] = [sys.argv[1], sys.argv[2]]\n"
        "import core.sitenest as sn\n"
        "assert 'core.hostroll' not in sys.modules\n"
        "assert sn._PRESET_PROFILES_CACHE is None and sn._profile_manager is None\n"
        "print(os.listdir(os.environ['HOME']))\n"
    )
    env = dict(os.environ, HOME=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", code, str(BUILD / "python"), str(ROOT / "host")],
                         env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_import_fails_without_the_host_logger(tmp_path):
    code = "import sys; sys.path[:0] = [sys.argv[1]]; import core.sitenest"
    r = subprocess.run([sys.executable, "-c", code, str(BUILD / "python")],
                       capture_output=True, text=True)
    assert r.returncode != 0 and "No module named 'core.logger'" in r.stderr


@pytest.mark.parametrize(
    "site, expected",
    [
        ({"name": "a", "display_name": "A"}, {"display_name": "A", "login_url": "", "detect_url": ""}),
        ({"name": "a", "display_name": "A", "home_url": "h"},
         {"display_name": "A", "login_url": "", "detect_url": "h"}),
        ({"name": "a", "display_name": "A", "home_url": "h", "detect_url": ""},
         {"display_name": "A", "login_url": "", "detect_url": ""}),
        ({"name": "a", "display_name": 3, "login_url": None, "detect_url": "d"},
         {"display_name": 3, "login_url": None, "detect_url": "d"}),
    ],
)
def test_preset_records(hostroll, caplog, site, expected):
    hostroll.sites = [site]
    caplog.set_level(logging.DEBUG, LOGGER)
    catalogue = sn.get_preset_profiles()
    assert catalogue == {"a": expected}
    assert list(catalogue["a"]) == ["display_name", "login_url", "detect_url"]
    assert records(caplog, logging.DEBUG) == ["Loaded 1 preset profiles from Hostroll"]


def test_catalogue_is_loaded_once_and_shared(hostroll, caplog):
    hostroll.sites = [{"name": "b", "display_name": "B1"}, {"name": "a", "display_name": "A"},
                      {"name": "b", "display_name": "B2"}]
    caplog.set_level(logging.DEBUG, LOGGER)
    first = sn.get_preset_profiles()
    assert list(first) == ["b", "a"] and first["b"]["display_name"] == "B2"
    assert sn.get_preset_profiles() is first is sn._PRESET_PROFILES_CACHE
    assert hostroll.calls == 1
    assert records(caplog, logging.DEBUG) == ["Loaded 2 preset profiles from Hostroll"]
    assert sn.PRESET_PROFILES == {}


def test_empty_site_list(hostroll, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert sn.get_preset_profiles() == {}
    assert records(caplog, logging.DEBUG) == ["Loaded 0 preset profiles from Hostroll"]


@pytest.mark.parametrize(
    "sites, error",
    [
        ([{"name": "ok", "display_name": "OK"}, {"name": "x"}], "'display_name'"),
        ([{"name": "ok", "display_name": "OK"}, {"display_name": "X"}], "'name'"),
        ([("not", "a", "dict")], "tuple indices must be integers or slices, not str"),
    ],
)
def test_one_bad_site_empties_the_catalogue(hostroll, caplog, sites, error):
    hostroll.sites = sites
    catalogue = sn.get_preset_profiles()
    assert catalogue == {} and sn._PRESET_PROFILES_CACHE is catalogue
    assert records(caplog, logging.WARNING) == [
        "Failed to load from Hostroll, using empty presets: " + error]


def test_missing_host_module_is_a_warning_and_not_retried(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "core.hostroll", None)
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", None)
    first = sn.get_preset_profiles()
    assert first == {}
    assert sn.get_preset_profiles() is first
    assert records(caplog, logging.WARNING) == [
        "Failed to load from Hostroll, using empty presets: import of core.hostroll halted; "
        "None in sys.modules"]


def test_missing_get_hostroll_reads_like_from_import(hostroll, caplog):
    del hostroll.get_hostroll
    sn.get_preset_profiles()
    (message,) = records(caplog, logging.WARNING)
    assert message.startswith("Failed to load from Hostroll, using empty presets: "
                              "cannot import name 'get_hostroll' from 'core.hostroll'")


def test_base_exceptions_pass_and_keep_partial_cache(hostroll):
    def sites():
        yield {"name": "a", "display_name": "A"}
        raise KeyboardInterrupt

    hostroll.sites = sites()
    with pytest.raises(KeyboardInterrupt):
        sn.get_preset_profiles()
    assert sn._PRESET_PROFILES_CACHE == {"a": {"display_name": "A", "login_url": "", "detect_url": ""}}


def test_rebinding_the_cache(monkeypatch):
    mine = {"x": {"display_name": "X"}}
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", mine)
    assert sn.get_preset_profiles() is mine
    monkeypatch.setattr(sn, "_PRESET_PROFILES_CACHE", ["not", "a", "dict"])
    with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
        sn.get_preset_profiles()


def test_logger_is_looked_up_at_each_call(hostroll, monkeypatch):
    seen = []
    monkeypatch.setattr(sn, "logger", types.SimpleNamespace(debug=seen.append))
    sn.get_preset_profiles()
    assert seen == ["Loaded 0 preset profiles from Hostroll"]


def test_failing_debug_log_counts_as_a_failed_load(hostroll, monkeypatch):
    warnings = []

    def debug(msg):
        raise RuntimeError("log down")

    monkeypatch.setattr(sn, "logger", types.SimpleNamespace(debug=debug, warning=warnings.append))
    hostroll.sites = [{"name": "a", "display_name": "A"}]
    assert sn.get_preset_profiles() == {}
    assert warnings == ["Failed to load from Hostroll, using empty presets: log down"]
