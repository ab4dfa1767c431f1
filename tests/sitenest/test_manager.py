"""SitenestManager and get_sitenest_manager: root selection, the profile operations, presets,
the total size and the shared instance."""

import inspect
import json
import os
import pathlib

import pytest

import core.sitenest as sitenest

MIB = 1048576
INFO_KEYS = ["name", "display_name", "login_url", "detect_url", "initialized", "size_mb",
             "has_cookies"]


class Recorder:
    """A logger that keeps (level, message) pairs."""

    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        if level not in ("debug", "info", "warning", "error"):
            raise AttributeError(level)
        return lambda message: self.records.append((level, message))

    def at(self, level):
        return [m for lv, m in self.records if lv == level]


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    return home


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(sitenest, "logger", recorder)
    return recorder


@pytest.fixture
def nest(home, log, monkeypatch):
    """The module with a clean shared manager and an empty catalogue."""
    monkeypatch.setattr(sitenest, "_profile_manager", None)
    monkeypatch.setattr(sitenest, "_PRESET_PROFILES_CACHE", {})
    return sitenest


@pytest.fixture
def manager(nest, tmp_path):
    return nest.SitenestManager(str(tmp_path / "root"))


def catalogue(monkeypatch, *names):
    presets = {n: {"display_name": n.title(), "login_url": "", "detect_url": ""} for n in names}
    monkeypatch.setattr(sitenest, "_PRESET_PROFILES_CACHE", presets)
    return presets


def fill(path, size=1):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)


# --- interface -------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    cls = sitenest.SitenestManager
    expected = {
        "__init__": "(self, base_dir: 'Optional[str]' = None)",
        "get_profile": "(self, name: 'str') -> 'Sitenest'",
        "create_profile": "(self, name: 'str', display_name: 'str' = '', login_url: 'str' = '', "
                          "detect_url: 'str' = '') -> 'Sitenest'",
        "list_profiles": "(self) -> 'List[Dict[str, Any]]'",
        "delete_profile": "(self, name: 'str') -> 'bool'",
        "get_preset_names": "(self) -> 'List[str]'",
        "init_presets": "(self) -> 'List[str]'",
        "get_total_size_mb": "(self) -> 'float'",
    }
    methods = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert methods == list(expected)
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(cls, name))) == sig
        assert getattr(cls, name).__doc__
    assert cls.__module__ == "core.sitenest" and cls.__bases__ == (object,) and cls.__doc__
    assert str(inspect.signature(sitenest.get_sitenest_manager)) == "() -> 'SitenestManager'"
    assert sitenest.get_sitenest_manager.__doc__


class StrSub(str):
    pass


@pytest.mark.parametrize("call, param, given", [
    (lambda nest, m: nest.SitenestManager(pathlib.Path("root")), "base_dir", "PosixPath"),
    (lambda nest, m: nest.SitenestManager(StrSub("root")), "base_dir", "StrSub"),
    (lambda nest, m: nest.SitenestManager(5), "base_dir", "int"),
    (lambda nest, m: m.get_profile(None), "name", "NoneType"),
    (lambda nest, m: m.get_profile(StrSub("a")), "name", "StrSub"),
    (lambda nest, m: m.create_profile("a", login_url=StrSub("u")), "login_url", "StrSub"),
    (lambda nest, m: m.create_profile("a", "A", "", None), "detect_url", "NoneType"),
    (lambda nest, m: m.delete_profile(pathlib.Path("a")), "name", "PosixPath"),
])
def test_arguments_of_the_wrong_type_are_refused_before_any_effect(nest, manager, tmp_path,
                                                                   call, param, given):
    with pytest.raises(TypeError) as exc:
        call(nest, manager)
    assert str(exc.value) == (f"Argument '{param}' has incorrect type (expected str, got {given})")
    notes = getattr(exc.value, "__notes__", [])
    assert bool(notes) == (given == "StrSub")
    assert not (tmp_path / "root" / "a").exists()
    assert sorted(os.listdir(tmp_path)) == ["home", "root"]


def test_wrong_argument_count_and_unknown_keyword(manager):
    with pytest.raises(TypeError):
        manager.get_profile()
    with pytest.raises(TypeError):
        manager.list_profiles("extra")
    with pytest.raises(TypeError):
        manager.create_profile("a", home_url="x")


# --- root selection --------------------------------------------------------------------------

DEFAULT = "{home}/.quolvat/sitenests"


@pytest.mark.parametrize("settings, expected", [
    pytest.param(None, DEFAULT, id="no-settings-file"),
    pytest.param('{"data_dir": "data/q"}', "{home}/data/q/sitenests", id="relative"),
    pytest.param('{"data_dir": "~/td"}', "{home}/td/sitenests", id="tilde"),
    pytest.param('{"data_dir": "{tmp}/abs"}', "{tmp}/abs/sitenests", id="absolute"),
    pytest.param('{"data_dir": ""}', DEFAULT, id="empty-value"),
    pytest.param('{"other": "x"}', DEFAULT, id="missing-key"),
    pytest.param('{"data_dir": ', DEFAULT, id="broken-json"),
    pytest.param('["data_dir", "x"]', DEFAULT, id="parses-to-list"),
    pytest.param('{"data_dir": 5}', DEFAULT, id="not-a-path"),
    pytest.param(b'{"data_dir": "\xff"}', DEFAULT, id="not-utf8"),
])
def test_default_root_from_host_settings(nest, home, tmp_path, log, settings, expected):
    if settings is not None:
        path = home / ".quolvat" / "config.json"
        path.parent.mkdir()
        if isinstance(settings, bytes):
            path.write_bytes(settings)
        else:
            path.write_text(settings.replace("{tmp}", str(tmp_path)), encoding="utf-8")
    m = nest.SitenestManager()
    root = pathlib.Path(expected.format(home=home, tmp=tmp_path))
    assert isinstance(m.base_dir, pathlib.Path)
    assert m.base_dir == root and root.is_dir()
    # A settings file that cannot be used is ignored without a word.
    assert log.records == [("debug", f"Profile manager initialized: {root}")]


@pytest.mark.parametrize("given, expected", [
    pytest.param("rel/root", "rel/root", id="relative-literal"),
    pytest.param("~/nest", "~/nest", id="tilde-not-expanded"),
    pytest.param("", "{home}/.quolvat/sitenests", id="empty-means-default"),
    pytest.param(None, "{home}/.quolvat/sitenests", id="none"),
])
def test_given_root(nest, home, tmp_path, given, expected):
    m = nest.SitenestManager(given) if given is not None else nest.SitenestManager(base_dir=None)
    assert m.base_dir == pathlib.Path(expected.format(home=home))
    assert (tmp_path / m.base_dir).is_dir()
    assert vars(m) == {"base_dir": m.base_dir}


def test_root_that_cannot_be_created_fails_construction(nest, tmp_path):
    (tmp_path / "blocker").write_text("")
    with pytest.raises(FileExistsError):
        nest.SitenestManager(str(tmp_path / "blocker"))
    with pytest.raises(NotADirectoryError):
        nest.SitenestManager(str(tmp_path / "blocker" / "below"))


# --- profiles --------------------------------------------------------------------------------

def test_get_profile_builds_a_fresh_record_and_creates_nothing(manager):
    rec = manager.get_profile("site")
    assert isinstance(rec, sitenest.Sitenest)
    assert rec.profile_dir == (manager.base_dir / "site").resolve()
    assert not rec.profile_dir.exists()
    assert manager.get_profile("site") is not rec


@pytest.mark.parametrize("name", ["", "..", "a..b", "a/b", "a\\b"])
def test_refused_names_reach_the_caller(manager, name):
    for op in (manager.get_profile, manager.create_profile, manager.delete_profile):
        with pytest.raises(ValueError, match="^Invalid profile name: "):
            op(name)
    assert list(manager.base_dir.iterdir()) == []


@pytest.mark.parametrize("kwargs, stored", [
    pytest.param({}, None, id="no-values"),
    pytest.param({"display_name": "", "login_url": "", "detect_url": ""}, None, id="all-empty"),
    pytest.param({"display_name": "Site"}, {"display_name": "Site"}, id="display-only"),
    pytest.param({"detect_url": "d", "login_url": "l"}, {"login_url": "l", "detect_url": "d"},
                 id="two-by-keyword"),
    pytest.param({"display_name": "Ünï", "login_url": "l", "detect_url": "d"},
                 {"display_name": "Ünï", "login_url": "l", "detect_url": "d"}, id="all"),
])
def test_create_profile(manager, log, kwargs, stored):
    rec = manager.create_profile("site", **kwargs)
    assert rec.profile_dir.is_dir()
    assert log.at("info")[-1] == "Created profile: site"
    config = rec.profile_dir / "config.json"
    if stored is None:
        assert list(rec.profile_dir.iterdir()) == []
        assert manager.list_profiles() == []
    else:
        text = config.read_text(encoding="utf-8")
        assert json.loads(text) == stored and list(json.loads(text)) == list(stored)
        assert "Ünï" in text or "Ünï" not in kwargs.values()
        [entry] = manager.list_profiles()
        assert entry["name"] == "site"
        for key, value in stored.items():
            assert entry[key] == value == getattr(rec, key)


def test_create_profile_on_an_existing_profile_keeps_other_settings_and_files(manager):
    prof = manager.base_dir / "site"
    prof.mkdir()
    (prof / "config.json").write_text('{"display_name": "Old", "home_url": "h"}',
                                      encoding="utf-8")
    (prof / "cookies.json").write_text("[1]", encoding="utf-8")
    rec = manager.create_profile("site", login_url="L")
    assert json.loads((prof / "config.json").read_text(encoding="utf-8")) == {
        "display_name": "Old", "home_url": "h", "login_url": "L"}
    assert (prof / "cookies.json").read_text(encoding="utf-8") == "[1]"
    assert (rec.display_name, rec.login_url) == ("Old", "L")


def test_list_profiles_order_and_filtering(manager):
    root = manager.base_dir
    for name in ["b", "Z", "a"]:
        fill(root / name / "data")
    (root / "c" / "user_data").mkdir(parents=True)  # holds an entry: initialised
    fill(root / ".hidden" / "data")
    (root / "empty").mkdir()
    fill(root / "notes.txt")
    listed = manager.list_profiles()
    assert [e["name"] for e in listed] == ["Z", "a", "b", "c"]
    assert all(list(e) == INFO_KEYS and e["initialized"] is True for e in listed)
    assert manager.list_profiles() is not manager.list_profiles()


def test_list_profiles_on_a_missing_root(manager):
    manager.base_dir.rmdir()
    assert manager.list_profiles() == []
    assert not manager.base_dir.exists()


def test_list_profiles_refuses_a_directory_with_a_refused_name(manager):
    fill(manager.base_dir / "a..b" / "data")
    with pytest.raises(ValueError, match=r"^Invalid profile name: a\.\.b$"):
        manager.list_profiles()


def test_listing_describes_each_profile_as_the_record_does(manager, monkeypatch):
    monkeypatch.setattr(sitenest, "_PRESET_PROFILES_CACHE", {
        "example": {"display_name": "Example", "login_url": "https://e/login",
                    "detect_url": "https://e/"}})
    manager.create_profile("example")
    fill(manager.base_dir / "example" / "user_data" / "blob", MIB + MIB // 2)
    fill(manager.base_dir / "example" / "cookies.json", 2)
    [entry] = manager.list_profiles()
    assert entry == {"name": "example", "display_name": "Example",
                     "login_url": "https://e/login", "detect_url": "https://e/",
                     "initialized": True, "size_mb": 1.5, "has_cookies": True}
    assert entry == manager.get_profile("example").to_dict()


def test_a_link_out_of_the_root_is_refused(manager, tmp_path):
    (tmp_path / "outside").mkdir()
    (manager.base_dir / "site").symlink_to(tmp_path / "outside")
    with pytest.raises(ValueError, match="causes path escape"):
        manager.get_profile("site")


def test_delete_profile(manager, log):
    fill(manager.base_dir / "site" / "user_data" / "f")
    assert manager.delete_profile("site") is True
    assert not (manager.base_dir / "site").exists()
    assert manager.delete_profile("site") is True  # nothing left to remove
    assert log.at("info") == ["Deleted profile: site"] * 2


def test_delete_profile_returns_the_records_answer(manager, monkeypatch):
    class Failing(sitenest.Sitenest):
        def delete_profile(self):
            return False
    monkeypatch.setattr(sitenest, "Sitenest", Failing)
    assert manager.delete_profile("site") is False


# --- presets ---------------------------------------------------------------------------------

def test_preset_names_follow_the_catalogue(nest, manager, monkeypatch):
    assert manager.get_preset_names() == []
    presets = catalogue(monkeypatch, "zeta", "alpha", "mid")
    names = manager.get_preset_names()
    assert names == ["zeta", "alpha", "mid"]
    names.append("x")
    assert list(presets) == ["zeta", "alpha", "mid"]
    # The catalogue function is looked up at each call.
    monkeypatch.setattr(nest, "get_preset_profiles", lambda: {"other": {}})
    assert manager.get_preset_names() == ["other"]


def test_init_presets_twice(manager, log, monkeypatch):
    catalogue(monkeypatch, "one", "two", "three")
    fill(manager.base_dir / "two" / "cookies.json")
    assert manager.init_presets() == ["one", "three"]
    assert (manager.base_dir / "one").is_dir() and (manager.base_dir / "three").is_dir()
    assert list((manager.base_dir / "one").iterdir()) == []
    # The new directories are still empty, so the same names come back and are logged again.
    assert manager.init_presets() == ["one", "three"]
    assert log.at("info") == ["Initialized preset profile: one",
                              "Initialized preset profile: three"] * 2
    assert manager.list_profiles()[0]["name"] == "two"


def test_init_presets_from_the_host_site_list(nest, manager, monkeypatch, tmp_path):
    sites = [{"name": "north", "display_name": "North"},
             {"name": "south", "display_name": "South", "home_url": "https://s/"}]
    (tmp_path / "sites.json").write_text(json.dumps(sites), encoding="utf-8")
    monkeypatch.setenv("QUOLVAT_HOSTROLL_FILE", str(tmp_path / "sites.json"))
    monkeypatch.setattr(nest, "_PRESET_PROFILES_CACHE", None)
    assert manager.get_preset_names() == ["north", "south"]
    assert manager.init_presets() == ["north", "south"]


def test_init_presets_stops_at_a_refused_preset_name(manager, monkeypatch):
    catalogue(monkeypatch, "ok", "bad/name", "later")
    with pytest.raises(ValueError, match="^Invalid profile name: bad/name$"):
        manager.init_presets()
    assert sorted(p.name for p in manager.base_dir.iterdir()) == ["ok"]


def test_subclass_get_profile_is_used_by_delete_and_init_presets(nest, manager, monkeypatch):
    asked = []

    class Prefixing(nest.SitenestManager):
        def get_profile(self, name):
            asked.append(name)
            return super().get_profile("x_" + name)

    m = Prefixing(str(manager.base_dir))
    catalogue(monkeypatch, "p")
    assert m.init_presets() == ["p"]
    assert (m.base_dir / "x_p").is_dir() and not (m.base_dir / "p").exists()
    assert m.delete_profile("p") is True
    assert not (m.base_dir / "x_p").exists()
    assert asked == ["p", "p"]


def test_record_class_and_logger_are_looked_up_at_each_call(nest, manager, monkeypatch):
    made = []

    class Tracking(sitenest.Sitenest):
        def __init__(self, name, base_dir, config=None):
            made.append((name, base_dir))
            super().__init__(name, base_dir, config)

    monkeypatch.setattr(nest, "Sitenest", Tracking)
    assert isinstance(manager.get_profile("a"), Tracking)
    manager.create_profile("b", display_name="B")
    manager.list_profiles()
    assert made == [("a", manager.base_dir), ("b", manager.base_dir), ("b", manager.base_dir)]
    other = Recorder()
    monkeypatch.setattr(nest, "logger", other)
    manager.create_profile("c")
    assert other.records == [("info", "Created profile: c")]


def test_base_dir_is_read_from_the_instance_at_each_call(manager, tmp_path):
    fill(tmp_path / "elsewhere" / "moved" / "data", 10)
    manager.base_dir = tmp_path / "elsewhere"
    assert [e["name"] for e in manager.list_profiles()] == ["moved"]
    assert manager.get_total_size_mb() == 10 / MIB


# --- total size ------------------------------------------------------------------------------

def python_route(root):
    return sum(p.stat().st_size for p in root.rglob("*") if p.is_file()) / MIB


def test_total_size_counts_every_regular_file_below_the_root(manager, tmp_path):
    root = manager.base_dir
    assert manager.get_total_size_mb() == 0.0
    fill(root / "loose.bin", 100)                        # directly in the root
    fill(root / ".hidden" / "deep" / "f", 200)           # in a hidden directory
    fill(root / ".dotfile", 50)                          # a hidden file
    fill(root / "prof" / "user_data" / "Default" / "x", 300)
    (root / "empty_prof").mkdir()                        # unlisted, empty
    fill(root / "nolist" / ".only_hidden", 7)            # a profile with a hidden file
    fill(tmp_path / "outside" / "big", 1000)
    fill(tmp_path / "outside_dir" / "inner", 4000)
    (root / "prof" / "link_to_file").symlink_to(tmp_path / "outside" / "big")
    (root / "prof" / "link_to_dir").symlink_to(tmp_path / "outside_dir")
    (root / "prof" / "dangling").symlink_to(tmp_path / "missing")
    total = manager.get_total_size_mb()
    # A link to a file counts as the file; a linked directory is not entered.
    assert total == (100 + 200 + 50 + 300 + 7 + 1000) / MIB
    assert total == python_route(root)
    assert type(total) is float


def test_total_size_of_a_missing_root(manager):
    manager.base_dir.rmdir()
    assert manager.get_total_size_mb() == 0.0
    assert not manager.base_dir.exists()


class FlakyPath(pathlib.PosixPath):
    """Fails `stat` for files named 'unreadable' (OSError) or 'broken' (RuntimeError)."""

    def stat(self, *, follow_symlinks=True):
        if self.name == "unreadable":
            raise PermissionError(13, "Permission denied", str(self))
        if self.name == "broken":
            raise RuntimeError("not an OS failure")
        return super().stat(follow_symlinks=follow_symlinks)

    def is_file(self, *, follow_symlinks=True):
        return os.path.isfile(self)


def test_total_size_skips_only_unreadable_sizes(manager, tmp_path):
    root = tmp_path / "flaky"
    fill(root / "p" / "ok", 5)
    fill(root / "p" / "unreadable", 1000)
    manager.base_dir = FlakyPath(root)
    assert manager.get_total_size_mb() == 5 / MIB
    fill(root / "p" / "broken", 1)
    with pytest.raises(RuntimeError, match="not an OS failure"):
        manager.get_total_size_mb()


# --- the shared manager ----------------------------------------------------------------------

def test_shared_manager_is_created_once(nest, home):
    first = nest.get_sitenest_manager()
    assert nest._profile_manager is first
    assert first.base_dir == home / ".quolvat" / "sitenests" and first.base_dir.is_dir()
    # A later settings change does not move the shared root.
    (home / ".quolvat" / "config.json").write_text('{"data_dir": "moved"}', encoding="utf-8")
    assert nest.get_sitenest_manager() is first
    assert nest.get_sitenest_manager().base_dir == home / ".quolvat" / "sitenests"


def test_failed_shared_construction_is_retried(nest, home):
    blocker = home / ".quolvat" / "sitenests"
    fill(blocker)
    with pytest.raises(FileExistsError):
        nest.get_sitenest_manager()
    assert nest._profile_manager is None
    blocker.unlink()
    m = nest.get_sitenest_manager()
    assert isinstance(m, nest.SitenestManager) and blocker.is_dir()
    assert nest.get_sitenest_manager() is m


def test_shared_manager_uses_the_bound_class(nest, monkeypatch):
    class Custom(nest.SitenestManager):
        pass
    monkeypatch.setattr(nest, "SitenestManager", Custom)
    assert type(nest.get_sitenest_manager()) is Custom
    sentinel = object()
    monkeypatch.setattr(nest, "_profile_manager", sentinel)
    assert nest.get_sitenest_manager() is sentinel
