"""The profile record: construction, settings, directory, size, config updates, deletion."""

import collections
import inspect
import json
import os
import stat

import pytest
from record_support import dumped

METHODS = ["__init__", "ensure_dirs", "is_initialized", "get_size_mb", "save_cookies",
           "load_cookies", "update_config", "clear_cookies", "delete_profile", "to_dict"]

SIGNATURES = {
    "__init__": "(self, name: 'str', base_dir: 'Path', config: 'Optional[Dict]' = None)",
    "ensure_dirs": "(self) -> 'None'",
    "is_initialized": "(self) -> 'bool'",
    "get_size_mb": "(self) -> 'float'",
    "save_cookies": "(self, cookies: 'List[Dict[str, Any]]') -> 'None'",
    "load_cookies": "(self) -> 'List[Dict[str, Any]]'",
    "update_config": "(self, **kwargs) -> 'None'",
    "clear_cookies": "(self) -> 'None'",
    "delete_profile": "(self) -> 'bool'",
    "to_dict": "(self) -> 'Dict[str, Any]'",
}


def test_class_shape(sitenest):
    cls = sitenest.Sitenest
    assert cls.__module__ == "core.sitenest" and cls.__bases__ == (object,)
    assert [k for k in cls.__dict__ if k in SIGNATURES] == METHODS
    assert cls.__doc__
    for name in METHODS:
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == SIGNATURES[name], name
        assert method.__doc__.splitlines()[0] == name + SIGNATURES[name].replace("'", ""), name
    assert str(inspect.signature(cls)) == SIGNATURES["__init__"].replace("self, ", "")


def test_attributes_in_order(sitenest, presets, root):
    rec = sitenest.Sitenest("example", root)
    profile = root.resolve() / "example"
    assert list(vars(rec).items()) == [
        ("name", "example"),
        ("base_dir", root),
        ("profile_dir", profile),
        ("user_data_dir", profile / "user_data"),
        ("cookies_file", profile / "cookies.json"),
        ("config_file", profile / "config.json"),
        ("display_name", "Example"),
        ("login_url", "https://example.com/login"),
        ("detect_url", "https://example.com/"),
        ("_custom_config", {}),
        ("_is_logged_in", None),
    ]
    assert vars(rec)["base_dir"] is root
    assert not root.exists(), "construction creates nothing"


@pytest.mark.parametrize("name", ["", ".", "..", "a..b", "..a", "a/b", "/abs", "a\\b"])
def test_invalid_names_refused(sitenest, presets, root, name):
    with pytest.raises(ValueError) as info:
        sitenest.Sitenest(name, root)
    assert str(info.value) == "Invalid profile name: " + name


@pytest.mark.parametrize("name", ["a.b", "my_site", ".hidden", "caf\u00e9"])
def test_ordinary_names_accepted(sitenest, presets, root, name):
    assert sitenest.Sitenest(name, root).profile_dir == root.resolve() / name


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        ((StrSub("x"), "ROOT"), "Argument 'name' has incorrect type (expected str, got StrSub)"),
        ((b"x", "ROOT"), "Argument 'name' has incorrect type (expected str, got bytes)"),
        (("x", "ROOT", DictSub(a=1)),
         "Argument 'config' has incorrect type (expected dict, got DictSub)"),
        (("x", "ROOT", collections.OrderedDict()),
         "Argument 'config' has incorrect type (expected dict, got collections.OrderedDict)"),
        (("x", "ROOT", [("display_name", "X")]),
         "Argument 'config' has incorrect type (expected dict, got list)"),
        # The name check runs first, before the name is even looked at.
        ((StrSub(".."), "ROOT", 5),
         "Argument 'name' has incorrect type (expected str, got StrSub)"),
    ],
)
def test_wrong_argument_types(sitenest, root, args, message):
    args = tuple(root if a == "ROOT" else a for a in args)
    with pytest.raises(TypeError) as info:
        sitenest.Sitenest(*args)
    assert str(info.value) == message


def test_wrong_argument_count(sitenest, root):
    with pytest.raises(TypeError):
        sitenest.Sitenest("x")
    with pytest.raises(TypeError):
        sitenest.Sitenest("x", root, None, None)
    with pytest.raises(TypeError):
        sitenest.Sitenest("x", root, colour="red")
    rec = sitenest.Sitenest(name="x", base_dir=root, config={"display_name": "X"})
    assert rec.display_name == "X"


class TestContainment:
    def test_link_pointing_outside_escapes(self, sitenest, presets, tmp_path):
        root = tmp_path / "root"
        root.mkdir()
        outside = tmp_path / "outside"
        outside.mkdir()
        (root / "evil").symlink_to(outside)
        with pytest.raises(ValueError) as info:
            sitenest.Sitenest("evil", root)
        assert str(info.value) == f"Profile name 'evil' causes path escape: {outside.resolve()}"

    def test_sibling_sharing_the_prefix_escapes(self, sitenest, presets, tmp_path):
        root = tmp_path / "root"
        root.mkdir()
        sibling = tmp_path / "root2"
        sibling.mkdir()
        (root / "p").symlink_to(sibling)
        with pytest.raises(ValueError, match="causes path escape"):
            sitenest.Sitenest("p", root)

    def test_link_inside_root_is_followed(self, sitenest, presets, tmp_path):
        root = tmp_path / "root"
        (root / "real").mkdir(parents=True)
        (root / "alias").symlink_to(root / "real")
        rec = sitenest.Sitenest("alias", root)
        assert rec.profile_dir == (root / "real").resolve()
        assert rec.config_file == (root / "real").resolve() / "config.json"


PRESET = {"display_name": "Preset", "login_url": "https://p/login", "detect_url": "https://p/"}


@pytest.mark.parametrize(
    "preset, config, stored, expected",
    [
        (None, None, None, ("site", "", "")),
        (PRESET, None, None, ("Preset", "https://p/login", "https://p/")),
        (PRESET, {}, None, ("Preset", "https://p/login", "https://p/")),
        # A non-empty config replaces the preset as a whole.
        (PRESET, {"display_name": "Given"}, None, ("Given", "", "")),
        (None, {"login_url": "https://c/", "other": 1}, None, ("site", "https://c/", "")),
        # "config.json" wins key by key; values are taken as they are.
        (PRESET, {"display_name": "Given"}, {"display_name": "Stored"}, ("Stored", "", "")),
        (PRESET, None, {"detect_url": 7}, ("Preset", "https://p/login", 7)),
        (None, None, {"display_name": "S", "login_url": "L", "detect_url": "D"}, ("S", "L", "D")),
    ],
)
def test_settings_precedence(sitenest, monkeypatch, root, preset, config, stored, expected):
    monkeypatch.setattr(sitenest, "_PRESET_PROFILES_CACHE", {"site": preset} if preset else {})
    if stored is not None:
        (root / "site").mkdir(parents=True)
        (root / "site" / "config.json").write_text(json.dumps(stored), encoding="utf-8")
    rec = sitenest.Sitenest("site", root, config)
    assert (rec.display_name, rec.login_url, rec.detect_url) == expected
    assert rec._custom_config == (stored or {})


def test_presets_looked_up_at_each_construction(sitenest, monkeypatch, root):
    monkeypatch.setattr(sitenest, "get_preset_profiles", lambda: {"a": {"display_name": "A!"}})
    assert sitenest.Sitenest("a", root).display_name == "A!"


@pytest.mark.parametrize(
    "content, error",
    [
        (b"{broken", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        (b"", "Expecting value: line 1 column 1 (char 0)"),
        (b'{"display_name": "\xff"}',
         "'utf-8' codec can't decode byte 0xff in position 18: invalid start byte"),
        (b"[1, 2]", "'list' object has no attribute 'get'"),
        (b'"text"', "'str' object has no attribute 'get'"),
        (b"3", "'int' object has no attribute 'get'"),
    ],
)
def test_unusable_config_file(sitenest, presets, root, logs, content, error):
    (root / "example").mkdir(parents=True)
    config_file = root / "example" / "config.json"
    config_file.write_bytes(content)
    rec = sitenest.Sitenest("example", root)
    assert logs() == [("WARNING", "Failed to load profile config (example): " + error)]
    assert rec.display_name == "Example" and rec.login_url == "https://example.com/login"
    assert rec._custom_config == {}
    rec.update_config()
    assert config_file.read_bytes() == b"{}"


class TestDirectory:
    def test_ensure_dirs_creates_owner_only_directories(self, sitenest, presets, root):
        rec = sitenest.Sitenest("example", root)
        rec.ensure_dirs()
        rec.ensure_dirs()
        assert rec.profile_dir.is_dir() and not rec.user_data_dir.exists()
        for d in (root, rec.profile_dir):
            assert stat.S_IMODE(d.stat().st_mode) == 0o700, d

    def test_existing_directories_keep_their_modes(self, sitenest, presets, root):
        (root / "example").mkdir(parents=True)
        os.chmod(root / "example", 0o755)
        sitenest.Sitenest("example", root).ensure_dirs()
        assert stat.S_IMODE((root / "example").stat().st_mode) == 0o755

    def test_file_in_the_way_propagates(self, sitenest, presets, root):
        root.mkdir()
        (root / "example").write_text("x")
        with pytest.raises(FileExistsError):
            sitenest.Sitenest("example", root).ensure_dirs()

    @pytest.mark.parametrize(
        "entries, expected",
        [(None, False), ([], False), (["config.json"], True), ([".hidden"], True),
         (["sub/"], True)],
    )
    def test_is_initialized(self, sitenest, presets, root, entries, expected):
        rec = sitenest.Sitenest("example", root)
        if entries is not None:
            rec.ensure_dirs()
            for e in entries:
                p = rec.profile_dir / e.rstrip("/")
                p.mkdir() if e.endswith("/") else p.write_text("{}")
        assert rec.is_initialized() is expected

    def test_listing_error_means_not_initialized(self, sitenest, presets, root, monkeypatch):
        class FailingOs:
            def scandir(self, path):
                raise PermissionError(13, "Permission denied", str(path))

        rec = sitenest.Sitenest("example", root)
        rec.ensure_dirs()
        (rec.profile_dir / "f").write_text("x")
        monkeypatch.setattr(sitenest, "os", FailingOs())
        assert rec.is_initialized() is False


class TestSize:
    @pytest.mark.parametrize(
        "sizes, mb, rounded",
        [
            (None, 0.0, 0.0),
            ([], 0.0, 0.0),
            ([1048576], 1.0, 1.0),
            ([524288, 262144, 262144], 1.0, 1.0),
            ([3], 3 / 1048576, 0.0),
            ([1048576, 524288], 1.5, 1.5),
        ],
    )
    def test_figures(self, sitenest, presets, root, sizes, mb, rounded):
        rec = sitenest.Sitenest("example", root)
        if sizes is not None:
            rec.ensure_dirs()
            for i, size in enumerate(sizes):
                sub = rec.profile_dir / ("d" * i)
                sub.mkdir(exist_ok=True)
                (sub / f".f{i}").write_bytes(b"x" * size)
        assert rec.get_size_mb() == mb and type(rec.get_size_mb()) is float
        assert rec.to_dict()["size_mb"] == rounded


class TestUpdateConfig:
    def test_without_arguments_writes_empty_object(self, sitenest, presets, root):
        rec = sitenest.Sitenest("example", root)
        assert rec.update_config() is None
        assert rec.config_file.read_bytes() == b"{}"
        assert stat.S_IMODE(rec.config_file.stat().st_mode) == 0o600

    def test_merge_order_format_and_attributes(self, sitenest, presets, root):
        (root / "example").mkdir(parents=True)
        (root / "example" / "config.json").write_text('{"login_url": "L0", "z": 1}')
        rec = sitenest.Sitenest("example", root)
        rec.update_config(home_url="h\u00e9", display_name="Caf\u00e9", z=[1, {"k": None}])
        expected = {"login_url": "L0", "z": [1, {"k": None}], "home_url": "h\u00e9",
                    "display_name": "Caf\u00e9"}
        assert rec.config_file.read_bytes() == dumped(expected)
        assert "\u00e9".encode() in rec.config_file.read_bytes()
        assert (rec.display_name, rec.login_url) == ("Caf\u00e9", "L0")
        assert not hasattr(rec, "home_url")
        again = sitenest.Sitenest("example", root)
        assert again._custom_config == expected and again.display_name == "Caf\u00e9"

    def test_unrepresentable_value(self, sitenest, presets, root, logs):
        rec = sitenest.Sitenest("example", root)
        rec.update_config(display_name="Before")
        before = rec.config_file.read_bytes()
        for _ in range(2):  # the value stays in the store, so the next call fails alike
            rec.update_config(display_name="After", bad=object())
            assert rec.config_file.read_bytes() == before
            assert rec.display_name == "Before"
            assert logs()[-1] == ("ERROR", "Failed to update profile config (example): "
                                  "Object of type object is not JSON serializable")
        rec.update_config(login_url="x")
        assert logs()[-1][0] == "ERROR"
        assert sorted(os.listdir(rec.profile_dir)) == ["config.json"]

    def test_positional_arguments_refused(self, sitenest, presets, root):
        rec = sitenest.Sitenest("example", root)
        with pytest.raises(TypeError):
            rec.update_config({"display_name": "x"})
        assert not rec.profile_dir.exists()

    def test_ensure_dirs_failure_propagates_after_merge(self, sitenest, presets, root):
        root.mkdir()
        (root / "example").write_text("in the way")
        rec = sitenest.Sitenest("example", root)
        with pytest.raises(FileExistsError):
            rec.update_config(display_name="X")
        assert rec._custom_config == {"display_name": "X"} and rec.display_name == "Example"


class TestDelete:
    def test_delete_twice(self, sitenest, presets, root, logs):
        rec = sitenest.Sitenest("example", root)
        rec.update_config(a=1)
        (rec.profile_dir / "user_data" / "deep").mkdir(parents=True)
        assert rec.delete_profile() is True
        assert not rec.profile_dir.exists() and root.exists()
        assert rec.delete_profile() is True
        assert logs() == [("INFO", "Deleted profile: example")] * 2
        assert rec._custom_config == {"a": 1}
        rec.ensure_dirs()
        assert not rec.is_initialized()

    def test_failure_is_reported(self, sitenest, presets, root, logs, monkeypatch):
        class FailingShutil:
            def rmtree(self, path):
                raise OSError("disk on fire")

        rec = sitenest.Sitenest("example", root)
        rec.ensure_dirs()
        monkeypatch.setattr(sitenest, "shutil", FailingShutil())
        assert rec.delete_profile() is False
        assert logs() == [("ERROR", "Failed to delete profile (example): disk on fire")]


def test_to_dict(sitenest, presets, root):
    rec = sitenest.Sitenest("example", root)
    assert rec.to_dict() == {
        "name": "example", "display_name": "Example", "login_url": "https://example.com/login",
        "detect_url": "https://example.com/", "initialized": False, "size_mb": 0.0,
        "has_cookies": False,
    }
    rec.save_cookies([])
    info = rec.to_dict()
    assert list(info) == ["name", "display_name", "login_url", "detect_url", "initialized",
                          "size_mb", "has_cookies"]
    assert info["initialized"] is True and info["has_cookies"] is True


def test_subclass_overrides_take_effect(sitenest, presets, root):
    calls = []

    class Custom(sitenest.Sitenest):
        def ensure_dirs(self):
            calls.append("ensure_dirs")
            super().ensure_dirs()

        def is_initialized(self):
            return "yes"

        def get_size_mb(self):
            return 2.345

    rec = Custom("example", root)
    rec.update_config()
    rec.save_cookies([])
    assert calls == ["ensure_dirs", "ensure_dirs"]
    info = rec.to_dict()
    assert info["initialized"] == "yes" and info["size_mb"] == 2.35


def test_instance_attributes_read_at_use(sitenest, presets, root, logs):
    rec = sitenest.Sitenest("example", root)
    rec.name = "renamed"
    rec.config_file = root / "elsewhere.json"
    rec.update_config(a=1)
    assert (root / "elsewhere.json").read_bytes() == dumped({"a": 1})
    rec.delete_profile()
    assert logs()[-1] == ("INFO", "Deleted profile: renamed")
