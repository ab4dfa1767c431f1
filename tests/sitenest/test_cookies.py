"""The cookie snapshot: save, load, clear, the login hint and their log records."""

import json
import stat

import pytest
from record_support import dumped

COOKIES = [
    {"name": "sid", "value": "\u00e9t\u00e9 \u2603 \U0001f600", "domain": ".example.com",
     "secure": True, "expires": 1.5, "sameSite": None},
    {"name": "b", "value": "", "path": "/", "httpOnly": False, "size": 12},
]


@pytest.fixture
def rec(sitenest, presets, root):
    return sitenest.Sitenest("example", root)


def test_round_trip(rec, logs, sitenest, monkeypatch):
    monkeypatch.setattr(sitenest, "time", type("Clock", (), {"time": staticmethod(lambda: 12.25)}))
    assert rec.save_cookies(COOKIES) is None
    data = rec.cookies_file.read_bytes()
    assert data == dumped({"saved_at": 12.25, "count": 2, "cookies": COOKIES})
    assert "\u2603".encode() in data
    assert stat.S_IMODE(rec.cookies_file.stat().st_mode) == 0o600
    assert rec._is_logged_in is True
    assert rec.is_initialized() and not rec.user_data_dir.exists()

    fresh = type(rec)("example", rec.base_dir)
    loaded = fresh.load_cookies()
    assert loaded == COOKIES and type(loaded) is list
    assert fresh._is_logged_in is True
    assert logs() == [("INFO", "Saved 2 cookies (example)"), ("INFO", "Loaded 2 cookies (example)")]


def test_saved_at_is_the_clock(rec):
    import time

    before = time.time()
    rec.save_cookies([])
    saved = json.loads(rec.cookies_file.read_text(encoding="utf-8"))
    assert before <= saved["saved_at"] <= time.time() and isinstance(saved["saved_at"], float)


def test_empty_list(rec, logs):
    rec.save_cookies([])
    assert rec.cookies_file.read_text(encoding="utf-8").endswith('"count": 0,\n  "cookies": []\n}')
    assert rec._is_logged_in is False
    assert logs() == [("INFO", "Saved 0 cookies (example)")]
    assert rec.load_cookies() == [] and rec.to_dict()["has_cookies"] is True


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "value, type_name",
    [((), "tuple"), (None, "NoneType"), (ListSub([{}]), "ListSub"), ({"a": 1}, "dict")],
)
def test_save_refuses_other_types(rec, value, type_name):
    with pytest.raises(TypeError) as info:
        rec.save_cookies(value)
    assert str(info.value) == (
        f"Argument 'cookies' has incorrect type (expected list, got {type_name})")
    assert not rec.base_dir.exists() and rec._is_logged_in is None


def test_save_binds_by_keyword(rec):
    rec.save_cookies(cookies=[{"a": 1}])
    with pytest.raises(TypeError):
        rec.save_cookies()
    with pytest.raises(TypeError):
        rec.save_cookies([], [])


def test_load_without_file(rec, logs):
    assert rec.load_cookies() == [] and rec._is_logged_in is None and logs() == []
    first, second = rec.load_cookies(), rec.load_cookies()
    assert first is not second


@pytest.mark.parametrize(
    "content, hint, records",
    [
        (b"{}", False, [("INFO", "Loaded 0 cookies (example)")]),
        (b'{"cookies": []}', False, [("INFO", "Loaded 0 cookies (example)")]),
        (b"{not json", None,
         [("ERROR", "Failed to load cookies (example): Expecting property name enclosed in "
                    "double quotes: line 1 column 2 (char 1)")]),
        (b"", None,
         [("ERROR",
           "Failed to load cookies (example): Expecting value: line 1 column 1 (char 0)")]),
        (b'{"cookies": ["\xe9"]}', None,
         [("ERROR", "Failed to load cookies (example): 'utf-8' codec can't decode byte 0xe9 in "
                    "position 14: invalid continuation byte")]),
        (b"[1, 2]", None,
         [("ERROR", "Failed to load cookies (example): 'list' object has no attribute 'get'")]),
        (b'{"cookies": 5}', None,
         [("ERROR", "Failed to load cookies (example): object of type 'int' has no len()")]),
        (b'{"cookies": null}', None,
         [("ERROR", "Failed to load cookies (example): object of type 'NoneType' has no len()")]),
        # Has a length but is no list: the hint and the info record reflect it, then refusal.
        (b'{"cookies": {"a": 1, "b": 2}}', True,
         [("INFO", "Loaded 2 cookies (example)"),
          ("ERROR", "Failed to load cookies (example): Expected list, got dict")]),
        (b'{"cookies": ""}', False,
         [("INFO", "Loaded 0 cookies (example)"),
          ("ERROR", "Failed to load cookies (example): Expected list, got str")]),
    ],
)
def test_load_shapes(rec, logs, content, hint, records):
    rec.ensure_dirs()
    rec.cookies_file.write_bytes(content)
    result = rec.load_cookies()
    assert result == [] and type(result) is list
    assert rec._is_logged_in is hint
    assert logs() == records


def test_load_keeps_hint_on_failure(rec):
    rec.save_cookies([{"a": 1}])
    rec.cookies_file.write_text("garbage", encoding="utf-8")
    rec.load_cookies()
    assert rec._is_logged_in is True


def test_clear(rec, logs):
    rec.clear_cookies()
    assert rec._is_logged_in is False
    rec.save_cookies([{"a": 1}])
    rec.clear_cookies()
    assert not rec.cookies_file.exists() and rec._is_logged_in is False
    assert rec.load_cookies() == []
    assert logs() == [("INFO", "Cleared cookies (example)"), ("INFO", "Saved 1 cookies (example)"),
                      ("INFO", "Cleared cookies (example)")]


def test_clear_failure_propagates(rec, logs):
    rec.save_cookies([{"a": 1}])
    rec.cookies_file.unlink()
    rec.cookies_file.mkdir()
    with pytest.raises(OSError):
        rec.clear_cookies()
    assert rec._is_logged_in is True
    assert logs() == [("INFO", "Saved 1 cookies (example)")]


def test_ensure_dirs_failure_propagates(rec):
    rec.base_dir.mkdir()
    (rec.base_dir / "example").write_text("in the way")
    with pytest.raises(FileExistsError):
        rec.save_cookies([])
    assert rec._is_logged_in is None
