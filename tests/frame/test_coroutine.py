"""The native coroutine object, driven directly and by asyncio.

`gather_each(awaitables, catch=None)` of the frame's test module awaits each awaitable in turn
and returns their results, recording errors that match `catch` as ("caught", exc). Most
protocol tests run it side by side with the same coroutine written in Python: the native
object must behave exactly as the interpreter's own.
"""

import asyncio
import gc
import inspect
import sys
import tracemalloc
import types
import warnings
import weakref

import pytest

import _frametest
from coro_support import py_gather_each


@pytest.fixture(params=["native", "python"])
def gather(request):
    return _frametest.gather_each if request.param == "native" else py_gather_each


class Steps:
    """Awaitable: yields `values` one by one, records what it is sent or thrown, returns
    `result`. Thrown `absorb` errors are answered with a yield of "absorbed", `finish_on`
    errors end it with "finished"; `close_error` is raised by its close."""

    def __init__(self, *values, result=None, absorb=(), finish_on=(), close_error=None):
        self.values, self.result = values, result
        self.absorb, self.finish_on, self.close_error = absorb, finish_on, close_error
        self.received = []
        self.closed = False

    def __await__(self):
        try:
            for v in self.values:
                while True:
                    try:
                        got = yield v
                    except self.absorb as e:
                        self.received.append(("thrown", e))
                        v = "absorbed"
                        continue
                    except self.finish_on as e:
                        self.received.append(("thrown", e))
                        return "finished"
                    self.received.append(got)
                    break
            return self.result
        except GeneratorExit:
            self.closed = True
            if self.close_error is not None:
                raise self.close_error
            raise


class PlainIter:
    """Awaitable whose iterator has no send, throw or close."""

    def __await__(self):
        return iter([1, 2])


class Later:
    """Awaitable that makes its asyncio.sleep only when it is awaited."""

    def __init__(self, result):
        self.result = result

    def __await__(self):
        return asyncio.sleep(0, self.result).__await__()


class Calls:
    """Awaitable whose iterator calls `fn` when it is first resumed."""

    def __init__(self, fn):
        self.fn = fn

    def __await__(self):
        yield self.fn()


def finish(coro):
    coro.close()


# ---- send, __next__, __await__ -----------------------------------------------------------


def test_send_passes_values_in_and_out(gather):
    a, b = Steps(1, 2, result="a"), Steps(3, result="b")
    c = gather([a, b])
    assert c.send(None) == 1
    assert c.send("x") == 2
    assert c.send("y") == 3
    with pytest.raises(StopIteration) as stop:
        c.send("z")
    assert stop.value.value == ["a", "b"]
    assert (a.received, b.received) == (["x", "y"], ["z"])


def test_await_iterator_and_next_drive_the_coroutine(gather):
    c = gather([Steps(1, 2, result="r")])
    it = c.__await__()
    assert iter(it) is it
    assert next(it) == 1
    assert it.send("x") == 2
    with pytest.raises(StopIteration) as stop:
        next(it)
    assert stop.value.value == ["r"]


def test_awaitables_that_finish_at_once_never_suspend(gather):
    with pytest.raises(StopIteration) as stop:
        gather([Steps(result=1), Steps(result=2)]).send(None)
    assert stop.value.value == [1, 2]


def test_first_send_must_be_none(gather):
    c = gather([Steps(1)])
    with pytest.raises(TypeError) as e:
        c.send(1)
    assert str(e.value) == "can't send non-None value to a just-started coroutine"
    assert c.send(None) == 1  # still unstarted, so it can start now
    finish(c)


@pytest.mark.parametrize("op", [
    lambda c: c.send(None),
    lambda c: next(c.__await__()),
    lambda c: c.throw(ValueError("late")),
])
def test_finished_coroutine_cannot_be_reused(gather, op):
    c = gather([])
    with pytest.raises(StopIteration):
        c.send(None)
    with pytest.raises(RuntimeError) as e:
        op(c)
    assert str(e.value) == "cannot reuse already awaited coroutine"
    assert c.close() is None


@pytest.mark.parametrize("op", ["send", "throw", "close"])
def test_reentry_while_running_is_refused(gather, op):
    holder = {}
    calls = {
        "send": lambda: holder["c"].send(None),
        "throw": lambda: holder["c"].throw(KeyError("k")),
        "close": lambda: holder["c"].close(),
    }

    def reenter():
        assert holder["c"].cr_running
        try:
            calls[op]()
        except ValueError as e:
            return str(e)

    holder["c"] = c = gather([Steps(0), Calls(reenter)])
    assert c.send(None) == 0
    assert c.send(None) == "coroutine already executing"
    finish(c)


# ---- throw -----------------------------------------------------------------------------


def test_throw_handled_by_the_delegate(gather):
    a = Steps(1, absorb=ValueError)
    c = gather([a])
    c.send(None)
    err = ValueError("v")
    assert c.throw(err) == "absorbed"
    assert a.received == [("thrown", err)]
    finish(c)


def test_throw_that_ends_the_delegate_gives_its_result_to_the_await(gather):
    c = gather([Steps(1, finish_on=ValueError), Steps(9)])
    c.send(None)
    assert c.throw(ValueError("v")) == 9
    with pytest.raises(StopIteration) as stop:
        c.send("n")
    assert stop.value.value == ["finished", None]


@pytest.mark.parametrize("awaitable", [Steps(1), PlainIter()], ids=["delegate", "no-throw"])
def test_throw_not_handled_by_the_delegate_is_raised_at_the_await(gather, awaitable):
    c = gather([awaitable, Steps(7)], catch=ValueError)
    c.send(None)
    err = ValueError("v")
    assert c.throw(err) == 7
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value == [("caught", err), None]


def test_throw_not_handled_anywhere_ends_the_coroutine(gather):
    c = gather([Steps(1)])
    c.send(None)
    err = KeyError("k")
    with pytest.raises(KeyError) as e:
        c.throw(err)
    assert e.value is err
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_throw_into_an_unstarted_coroutine_runs_nothing(gather):
    a = Steps(1)
    c = gather([a])
    with pytest.raises(KeyError):
        c.throw(KeyError("k"))
    assert a.received == [] and not a.closed
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del c
        gc.collect()  # finished, so no never-awaited warning


@pytest.mark.parametrize("args, exc_type", [
    ((ValueError,), ValueError),
    ((ValueError("one"),), ValueError),
    ((ValueError, "two"), ValueError),
    ((ValueError, ValueError("three"), None), ValueError),
])
def test_throw_argument_forms(gather, args, exc_type):
    c = gather([Steps(1)], catch=Exception)
    c.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(StopIteration) as stop:
            c.throw(*args)
    [(tag, exc)] = stop.value.value
    assert tag == "caught" and type(exc) is exc_type
    deprecations = [w for w in caught if w.category is DeprecationWarning]
    if len(args) > 1:
        assert [str(w.message) for w in deprecations] == [
            "the (type, exc, tb) signature of throw() is deprecated, "
            "use the single-arg signature instead."]
    else:
        assert deprecations == []


@pytest.mark.parametrize("args, message", [
    ((), "throw expected at least 1 argument, got 0"),
    ((ValueError, None, None, None), "throw expected at most 3 arguments, got 4"),
    ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
    ((ValueError("x"), 1), "instance exception may not have a separate value"),
    ((ValueError, None, 1), "throw() third argument must be a traceback object"),
])
def test_throw_refuses_bad_arguments(gather, args, message):
    c = gather([Steps(1)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError) as e:
            c.throw(*args)
    assert str(e.value) == message
    assert c.send(None) == 1  # the unstarted coroutine was left alone
    finish(c)


# ---- close -----------------------------------------------------------------------------


def test_close_closes_the_delegate_then_the_body(gather):
    a = Steps(1, 2)
    c = gather([a])
    c.send(None)
    assert c.close() is None
    assert a.closed
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_close_of_an_unstarted_coroutine_does_not_warn(gather):
    c = gather([Steps(1)])
    assert c.close() is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del c
        gc.collect()


def test_close_returns_what_the_body_returns_on_generator_exit(gather):
    c = gather([Steps(1)], catch=GeneratorExit)
    c.send(None)
    [(tag, exc)] = c.close()
    assert tag == "caught" and type(exc) is GeneratorExit


def test_close_refuses_a_body_that_awaits_again(gather):
    c = gather([Steps(1), Steps(2)], catch=GeneratorExit)
    c.send(None)
    with pytest.raises(RuntimeError) as e:
        c.close()
    assert str(e.value) == "coroutine ignored GeneratorExit"
    assert c.cr_suspended
    with pytest.raises(StopIteration):
        c.send(None)


def test_close_raises_the_delegates_close_error(gather):
    boom = OSError("close failed")
    c = gather([Steps(1, close_error=boom)])
    c.send(None)
    with pytest.raises(OSError) as e:
        c.close()
    assert e.value is boom


# ---- errors at the await -----------------------------------------------------------------


@types.coroutine
def generator_based(value):
    got = yield "g"
    return value, got


async def python_coroutine(value):
    return await Steps("p", result=value)


@pytest.mark.parametrize("make, result", [
    (lambda: Steps("s", result=1), 1),
    (lambda: generator_based(2), (2, "sent")),
    (lambda: python_coroutine(3), 3),
    (lambda: _frametest.gather_each([Steps("n", result=4)]), [4]),
], ids=["__await__", "types.coroutine", "async def", "native"])
def test_awaits_what_python_awaits(gather, make, result):
    c = gather([make()])
    assert c.send(None) in ("s", "g", "p", "n")
    with pytest.raises(StopIteration) as stop:
        c.send("sent")
    assert stop.value.value == [result]


class RaisesStop:
    def __await__(self):
        raise StopIteration("escaped")


class Returns:
    def __init__(self, make):
        self.make = make

    def __await__(self):
        return self.make()


def plain_generator():
    yield 1


def awaited_elsewhere():
    """A Python coroutine suspended in an await of its own."""
    async def busy():
        await Steps(1)

    c = busy()
    c.send(None)
    return c


@pytest.mark.parametrize("make, exc_type, message", [
    (lambda: 1, TypeError, "'int' object can't be awaited"),
    (plain_generator, TypeError, "'generator' object can't be awaited"),
    (lambda: Returns(lambda: 5), TypeError, "__await__() returned non-iterator of type 'int'"),
    (lambda: Returns(lambda: generator_based(0)), TypeError, "__await__() returned a coroutine"),
    (awaited_elsewhere, RuntimeError, "coroutine is being awaited already"),
    (RaisesStop, RuntimeError, "coroutine raised StopIteration"),
])
def test_errors_of_the_awaitable(gather, make, exc_type, message):
    c = gather([make()])
    with pytest.raises(exc_type) as e:
        c.send(None)
    assert str(e.value) == message
    if message == "coroutine raised StopIteration":
        assert isinstance(e.value.__cause__, StopIteration)


# ---- introspection -----------------------------------------------------------------------


def seen(c):
    return inspect.getcoroutinestate(c), dict(inspect.getcoroutinelocals(c))


def test_inspect_sees_each_state(gather):
    holder = {}
    aws = [Steps(1), Calls(lambda: holder.setdefault("running", seen(holder["c"])))]
    c = holder["c"] = gather(aws)
    params = {"awaitables": aws, "catch": None}
    assert seen(c) == ("CORO_CREATED", params)
    assert c.cr_frame.f_code is c.cr_code is gather.__code__
    c.send(None)
    state, local = seen(c)
    assert state == "CORO_SUSPENDED" and local.items() >= {**params, "results": []}.items()
    c.send(None)
    state, local = holder["running"]
    assert state == "CORO_RUNNING" and local.items() >= {**params, "results": [None]}.items()
    with pytest.raises(StopIteration):
        c.send(None)
    assert seen(c) == ("CORO_CLOSED", {}) and c.cr_frame is None
    assert c.cr_code is gather.__code__


def test_origin_follows_the_tracking_depth(gather):
    def make():
        return gather([])

    c = make()
    assert c.cr_origin is None  # tracking is off by default
    c.close()
    old = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(2)
    try:
        c = make()
        line = inspect.currentframe().f_lineno - 1
    finally:
        sys.set_coroutine_origin_tracking_depth(old)
    me = inspect.currentframe().f_code
    assert c.cr_origin == ((__file__, make.__code__.co_firstlineno + 1, "make"),
                           (__file__, line, me.co_name))
    c.close()


def test_asyncio_call_graph_walks_through_it(gather):
    async def leaf(fut):
        return await fut

    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(gather([leaf(fut)]))
        await asyncio.sleep(0)
        graph = asyncio.format_call_graph(task)
        fut.set_result(1)
        assert await task == [1]
        return graph

    graph = asyncio.run(main())
    assert "leaf()" in graph and "gather_each()" in graph


# ---- asyncio ---------------------------------------------------------------------------


def test_asyncio_runs_and_awaits_it(gather):
    assert asyncio.run(gather([asyncio.sleep(0, "a"), asyncio.sleep(0.001, "b")])) == ["a", "b"]

    async def outer():
        return await gather([asyncio.sleep(0, 1)])

    assert asyncio.run(outer()) == [1]


@pytest.mark.parametrize("catch", [None, asyncio.CancelledError])
def test_task_cancel_reaches_the_body(gather, catch):
    async def main():
        task = asyncio.create_task(gather([asyncio.sleep(3600), Later("after")],
                                          catch=catch))
        await asyncio.sleep(0)
        task.cancel()
        try:
            return await task
        except asyncio.CancelledError:
            return "cancelled"

    result = asyncio.run(main())
    if catch is None:
        assert result == "cancelled"
    else:
        [(tag, exc), after] = result
        assert tag == "caught" and isinstance(exc, asyncio.CancelledError) and after == "after"


# ---- the native object itself --------------------------------------------------------------


def test_names_and_state_attributes():
    a = Steps(1)
    c = _frametest.gather_each([a])
    assert (c.__name__, c.__qualname__) == ("gather_each", "gather_each")
    assert repr(c).startswith("<coroutine object gather_each at 0x")
    assert (c.cr_running, c.cr_suspended, c.cr_await) == (False, False, None)
    c.send(None)
    assert c.cr_suspended and c.cr_await is not None
    c.__qualname__ = "renamed"
    assert c.__qualname__ == "renamed"
    with pytest.raises(TypeError):
        c.__name__ = 3
    c.close()
    assert (c.cr_suspended, c.cr_await) == (False, None)


def test_never_awaited_warning_on_collection():
    c = _frametest.gather_each([])
    with pytest.warns(RuntimeWarning, match=r"^coroutine 'gather_each' was never awaited$"):
        del c
        gc.collect()


def test_suspended_coroutine_is_closed_when_collected():
    a = Steps(1, 2)
    c = _frametest.gather_each([a])
    c.send(None)
    del c
    gc.collect()
    assert a.closed


def test_cycle_through_the_delegate_is_collected():
    class Holder:
        def __await__(self):
            yield 1

    h = Holder()
    c = _frametest.gather_each([h])
    c.send(None)
    h.coro = c  # coroutine -> delegate (frame holds h) -> h -> coroutine
    ref = weakref.ref(c)
    del c, h
    gc.collect()
    assert ref() is None


def _churn(awaitable):
    for _ in range(200):
        c = _frametest.gather_each([awaitable], catch=ValueError)
        c.close()
        c = _frametest.gather_each([awaitable], catch=ValueError)
        c.send(None)
        del c
        c = _frametest.gather_each([Steps(result=1)])
        try:
            c.send(None)
        except StopIteration:
            pass


def test_no_reference_growth_across_many_coroutines():
    class Shared:
        def __await__(self):
            yield "s"

    shared = Shared()
    _churn(shared)
    gc.collect()
    before = sys.getrefcount(shared)
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        _churn(shared)
        gc.collect()
        snap1 = tracemalloc.get_traced_memory()[0]
        _churn(shared)
        gc.collect()
        snap2 = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(shared) == before
    assert len(gc.get_objects()) <= objects + 10
    assert snap2 - snap1 < 20_000
