"""The frame's SHA-256, HMAC-SHA256, constant-time comparison and JSON check, which the
webhook uses on a thread without the GIL, against Python's hashlib, hmac and json on many
inputs: the lengths around the 64-byte block and its 56-byte padding edge, keys shorter and
longer than a block, and texts hypothesis makes."""

import hashlib
import hmac
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _frametest as ft

EDGE_LENGTHS = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 100_000]


@pytest.mark.parametrize("n", EDGE_LENGTHS)
@pytest.mark.parametrize("chunk", [0, 1, 7, 64, 65])
def test_sha256_matches_hashlib_at_the_block_edges(n, chunk):
    data = bytes((i * 7 + 3) % 256 for i in range(n))
    assert ft.sha256_hex(data, chunk) == hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("key_length", [0, 1, 32, 63, 64, 65, 200])
@pytest.mark.parametrize("n", [0, 1, 64, 1000])
def test_hmac_matches_the_standard_library(key_length, n):
    key = bytes(range(key_length % 256)) * (key_length // 256 + 1)
    key = key[:key_length]
    data = b"x" * n
    assert ft.hmac_sha256_hex(key, data) == hmac.new(key, data, hashlib.sha256).hexdigest()


# hypothesis keeps state of its own between runs; the per-call counts of these entry points are
# in tests/test_refcounts.py.
@pytest.mark.no_refleak
@settings(max_examples=300, deadline=None)
@given(key=st.binary(max_size=200), data=st.binary(max_size=3000))
def test_hmac_and_sha256_on_arbitrary_bytes(key, data):
    assert ft.sha256_hex(data) == hashlib.sha256(data).hexdigest()
    assert ft.hmac_sha256_hex(key, data) == hmac.new(key, data, hashlib.sha256).hexdigest()


@pytest.mark.parametrize("a, b, same", [
    (b"", b"", True),
    (b"abc", b"abc", True),
    (b"abc", b"abd", False),
    (b"abc", b"ab", False),       # a prefix is not the secret
    (b"ab", b"abc", False),
    (b"", b"\x00", False),         # nor is padding with zeros
    (b"abc\x00", b"abc", False),
])
def test_constant_time_comparison(a, b, same):
    assert ft.same_in_constant_time(a, b) is same


JSON_CASES = [
    b'{"ref": "refs/heads/main"}',
    b'{"ref": "refs/heads/ma\\u0069n", "after": "0"}',
    b'{"ref": "a", "ref": "b"}',                     # the last of repeated names
    b'{"ref": "a", "ref": 1}',
    b'{"ref": {"nested": "x"}, "x": [1, 2.5e-3, -0, true, false, null]}',
    b'{"other": {"ref": "deep"}}',                  # only the top level counts
    b'{"\\u0072ef": "escaped name"}',
    b'{"ref": "\\ud83d\\ude00 \\u00e9 \xc3\xa9"}',
    b'  {"ref" :"spaced"}  \n',
    b'[1, 2]',
    b'"just a string"',
    b'{}',
    b'',
    b'{"ref": "a"',
    b'{"ref": "a"} x',
    b'{"ref": "a",}',
    b"{'ref': 'a'}",
    b'{"ref": "tab\there"}',                         # a raw control character
    b'{"a": 01}',
    b'{"a": 1.}',
    b'{"a": .5}',
    b'{"a": NaN}',
    b'{"a": "\\x"}',
    b'{"a": "\xff"}',                                # not UTF-8
    b'{"a": "\xc0\xaf"}',                            # an overlong form
    b'{"a": "\xed\xa0\x80"}',                        # an encoded surrogate
    b'{"a": tru}',
    b'{"a" 1}',
]


def python_scan(text, name):
    try:
        value = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return (False, False, None)
    if isinstance(value, float) and value != value:
        return (False, False, None)
    member = value.get(name) if isinstance(value, dict) else None
    return (True, isinstance(value, dict), member if isinstance(member, str) else None)


@pytest.mark.parametrize("text", JSON_CASES)
def test_the_json_check_agrees_with_the_json_module(text):
    if b"NaN" in text:  # Python takes NaN, the standard does not
        assert ft.scan_json(text, "ref") == (False, False, None)
    else:
        assert ft.scan_json(text, "ref") == python_scan(text, "ref")


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=5), inner,
                                                                 max_size=4),
    max_leaves=20)


@pytest.mark.no_refleak
@settings(max_examples=300, deadline=None)
@given(value=st.dictionaries(st.sampled_from(["ref", "x", "r"]), json_values, max_size=4),
       ascii_only=st.booleans(), indent=st.sampled_from([None, 2]))
def test_the_json_check_on_documents_hypothesis_makes(value, ascii_only, indent):
    text = json.dumps(value, ensure_ascii=ascii_only, indent=indent).encode("utf-8", "surrogatepass")
    if any(0xD800 <= ord(c) <= 0xDFFF for c in json.dumps(value, ensure_ascii=False)):
        return  # a lone surrogate has no UTF-8 form; the module would refuse it too
    assert ft.scan_json(text, "ref") == python_scan(text, "ref")


@pytest.mark.parametrize("depth, valid", [(63, True), (64, False), (100_000, False)])
def test_nesting_is_bounded(depth, valid):
    text = b'{"a": ' + b"[" * depth + b"]" * depth + b"}"
    assert ft.scan_json(text, "ref")[0] is valid
