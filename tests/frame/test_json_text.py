"""The frame's JSON numbers (frame::float_repr, what the watcher's status document and any
JSON the modules write without the interpreter use): exactly the text repr() gives a float,
which json.dumps writes, so a document written without the interpreter reads as before."""

import math

import pytest
from hypothesis import given, strategies as st

import _frametest as ft


@pytest.mark.parametrize("x", [
    0.0, -0.0, 1.0, 0.1, 0.5, 1798129499.207, 1798129499.0, 1e15, 1e16, 1.5e16, 123456789012345.6,
    1e-4, 1e-5, 0.00012, 5e-324, 1.7976931348623157e308, -2.5, 100.0, 2.0**53, 1e22, 9.999999999999999e22,
], ids=repr)
def test_numbers_at_the_edges_of_each_form(x):
    assert ft.float_repr(x) == repr(x)


# Hypothesis keeps what it learns between runs, which the leak check would count; the table
# above holds the leak check's cases.
@pytest.mark.no_refleak
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_every_finite_number_as_repr_writes_it(x):
    assert ft.float_repr(x) == repr(x)


def test_what_json_dumps_writes_for_the_rest():
    assert [ft.float_repr(x) for x in (math.nan, math.inf, -math.inf)] == [
        "NaN", "Infinity", "-Infinity"]
