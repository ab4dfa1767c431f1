"""The shared frame, through a test-only module: binding, checks, introspection, errors."""

import copy
import gc
import importlib.util
import inspect
import pickle
import pydoc
import sys
import types
import typing
import weakref

import pytest

import _frametest as ft
import core.sitenest as sn
import shipwarden as sw


class StrSub(str):
    pass


class DictSub(dict):
    pass


class Floaty:
    def __float__(self):
        return 7.9


class Indexy:
    def __index__(self):
        return 5


GOOD = ("s", None, [], None)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "typed() takes at least 4 positional arguments (0 given)"),
        (GOOD + (1, 2), {}, "typed() takes at most 5 positional arguments (6 given)"),
        (("s",), {"o": None}, "typed() takes at least 4 positional arguments (2 given)"),
        (GOOD, {"s": "again"}, "typed() got multiple values for keyword argument 's'"),
        (GOOD, {"bogus": 1}, "typed() got an unexpected keyword argument 'bogus'"),
        ((1, None, [], None), {}, "Argument 's' has incorrect type (expected str, got int)"),
        (("s", b"x", [], None), {}, "Argument 'o' has incorrect type (expected str, got bytes)"),
        (("s", None, (), None), {}, "Argument 'l' has incorrect type (expected list, got tuple)"),
        (("s", None, [], []), {}, "Argument 'd' has incorrect type (expected dict, got list)"),
        (GOOD + ("7",), {}, "Argument 'i' has incorrect type (expected int, got str)"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        ft.typed(*args, **kwargs)
    assert str(info.value) == message


def test_non_string_keyword_names_are_refused():
    # The interpreter refuses them before our binding runs when they come from **kwargs.
    with pytest.raises(TypeError, match="keywords must be strings"):
        ft.typed(*GOOD, **{1: 2})


def test_checks_run_in_the_declared_order():
    # `i` is checked first: with two bad arguments its error wins.
    with pytest.raises(TypeError, match="Argument 'i'"):
        ft.typed(1, None, [], None, "bad")


@pytest.mark.parametrize(
    "value, cls, param",
    [(StrSub("x"), "StrSub", "s"), (DictSub(), "DictSub", "d")],
)
def test_subclasses_of_builtins_are_refused_with_a_note(value, cls, param):
    args = list(GOOD)
    args[0 if param == "s" else 3] = value
    with pytest.raises(TypeError) as info:
        ft.typed(*args)
    assert str(info.value).endswith(f"got {cls})")
    assert info.value.__notes__ and "subclasses of built-in types are rejected" in info.value.__notes__[0]


@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (True, 1), (2.9, 2), (-2.9, -2), (Floaty(), 7), (Indexy(), 5)],
)
def test_int_parameters_convert_numbers(value, expected):
    result = ft.typed(*GOOD, value)[4]
    assert type(result) is int and result == expected


def test_defaults_and_keywords_bind_like_python():
    assert ft.typed(*GOOD) == ("s", None, [], None, 60)
    assert ft.typed(d={}, l=[1], o="o", s="s", i=3) == ("s", "o", [1], {}, 3)
    # A keyword name built at run time is not the interned object; it must still match.
    name = "".join(["", "i"])
    assert ft.typed("x", **{"o": None, "l": [], "d": None, name: 1})[4] == 1


def test_introspection_is_function_like():
    assert str(inspect.signature(ft.typed)) == (
        "(s: 'str', o: 'Optional[str]', l: 'list', d: 'Optional[Dict]', i: 'int' = 60) -> 'tuple'"
    )
    assert ft.typed.__defaults__ == (60,)
    assert ft.typed.__kwdefaults__ is None
    assert ft.typed.__annotations__["return"] == "tuple"
    assert ft.typed.__module__ == "_frametest"
    assert ft.typed.__doc__.startswith("typed(")
    assert inspect.iscoroutinefunction(ft.coro_like)
    assert not inspect.iscoroutinefunction(ft.typed)
    ft.typed.marker = 1  # instances carry a __dict__ for markers
    assert ft.typed.__dict__["marker"] == 1


def test_methods_bind_and_collect_keywords():
    thing = ft.Thing()
    assert thing.method(a=1, b=2) == (thing, {"a": 1, "b": 2})
    assert ft.Thing.method(thing) == (thing, {})
    assert str(inspect.signature(thing.method)) == "(**kwargs) -> 'None'"
    assert ft.Thing.method.__qualname__ == "Thing.method"
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        thing.method(1)


def test_classes_are_ordinary_heap_classes():
    assert ft.Thing.__bases__ == (object,)
    assert ft.Thing.__module__ == "_frametest"

    class Sub(ft.Thing):
        def method(self, **kwargs):
            return "override"

    obj = Sub()
    obj.attr = 1
    assert obj.method() == "override" and vars(obj) == {"attr": 1}


def test_catch_exception_passes_base_exceptions():
    caught = ft.guarded(lambda: 1 / 0)
    assert caught[0] == "caught" and isinstance(caught[1], ZeroDivisionError)
    assert ft.guarded(lambda: 42) == 42

    def interrupt():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ft.guarded(interrupt)

    def leave():
        raise SystemExit(3)

    with pytest.raises(SystemExit):
        ft.guarded(leave)


@pytest.mark.parametrize(
    "items, limit",
    [([], -1), (["a"], -1), (["a", "b'", 'c"', "d'\"", "\n\t\\", "é"], -1), (list("abcdefghijkl"), 10),
     (list("abc"), 10), (list("abc"), 0)],
)
def test_list_repr_matches_the_interpreter(items, limit):
    expected = repr(items if limit < 0 else items[:limit])
    assert ft.list_repr(items, limit) == expected


def test_interned_names_are_immortal():
    assert sys._is_immortal(ft.typed.__name__)


def fresh_module():
    """A second _frametest module object, executed anew, that nothing else refers to."""
    spec = importlib.util.find_spec("_frametest")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_weak_references():
    assert weakref.ref(ft.typed)() is ft.typed
    module = fresh_module()
    gone = []
    ref = weakref.ref(module.typed, gone.append)
    assert ref() is module.typed is not ft.typed
    del module
    gc.collect()
    assert ref() is None and gone == [ref]


def test_functions_read_as_python_functions():
    assert inspect.isfunction(ft.typed) and type(ft.typed) is not types.FunctionType
    assert not inspect.ismethoddescriptor(ft.typed)
    assert ft.typed.__globals__ is vars(ft) and ft.typed.__closure__ is None
    # Annotations resolve in the module's namespace, as for a Python function.
    assert typing.get_type_hints(sn.Sitenest.__init__)["config"] == typing.Optional[typing.Dict]


EXPORTS = [sw.log, sw.run_git, sw.watch_loop, sw.main, sn.get_sitenest_manager,
           sn.Sitenest.save_cookies, sn.Sitenest.__init__, sn.SitenestManager.list_profiles,
           ft.Thing.method]


# Not repeated by the reference-leak run: for a dotted name the standard library's pickler
# fills caches of its own over the first few runs, for a Python method just as for these
# (tests/test_refcounts.py counts the per-call references of pickling instead).
@pytest.mark.no_refleak
@pytest.mark.parametrize("fn", EXPORTS, ids=lambda f: f"{f.__module__}.{f.__qualname__}")
def test_functions_pickle_and_copy_by_reference(fn):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        data = pickle.dumps(fn, protocol)
        assert fn.__qualname__.split(".")[-1].encode() in data
        assert pickle.loads(data) is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    assert copy.deepcopy([fn])[0] is fn


def test_pickling_a_rebound_function_fails_as_for_python(monkeypatch):
    original = sw.log
    monkeypatch.setattr(sw, "log", lambda msg: None)
    with pytest.raises(pickle.PicklingError, match="not the same object"):
        pickle.dumps(original)


@pytest.mark.parametrize("fn, title, signature", [
    (sw.log, "function log in module shipwarden", "log(msg: str) -> None"),
    (sw.watch_loop, "function watch_loop in module shipwarden",
     "async watch_loop(repo: str, branch: str, interval: int) -> None"),
    (sn.Sitenest.to_dict, "function to_dict in module core.sitenest",
     "to_dict(self) -> Dict[str, Any]"),
])
def test_pydoc_shows_functions_with_their_signatures(fn, title, signature):
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    head, _, body = text.partition("\n\n")
    assert head == "Python Library Documentation: " + title
    assert body.splitlines()[0] == signature
