"""The garbage collector and native coroutines: a reference cycle through anything a suspended
body keeps (its parameters, its locals, the exception it caught, the task that runs it) is
collected, as it is for the same coroutine written in Python.

Each test builds the cycle through a `box`: a list that the kept value reaches and that then
receives the coroutine (or its task). Once the test drops its own references, only the cycle
holds the coroutine, and `gc.collect()` must free it.
"""

import asyncio
import gc
import types
import weakref

import pytest

import _frametest
import shipwarden
from coro_support import py_gather_each, py_hold_error


@pytest.fixture(params=["native", "python"])
def impl(request):
    if request.param == "native":
        return types.SimpleNamespace(gather_each=_frametest.gather_each,
                                     hold_error=_frametest.hold_error)
    return types.SimpleNamespace(gather_each=py_gather_each, hold_error=py_hold_error)


class Forever:
    def __await__(self):
        while True:
            yield


def fail_holding(box):
    held = box  # noqa: F841  the traceback's frame keeps the box
    raise ValueError("in the traceback")


class Fails:
    """Awaitable that raises at once; the box reaches the exception only, as `how` says."""

    def __init__(self, box, how):
        self.box, self.how = box, how

    def __await__(self):
        box, self.box = self.box, None
        if self.how == "args":
            raise ValueError(box)
        fail_holding(box)
        yield


class ResultIs:
    """Awaitable whose result is box[0], given out once."""

    def __init__(self, box):
        self.box = box

    def __await__(self):
        box, self.box = self.box, None
        return box[0]
        yield


def close_cycle(coro, box):
    """Puts the coroutine into the box; a weak reference to it."""
    box.append(coro)
    return weakref.ref(coro)


def assert_freed(ref):
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("how", ["args", "traceback"])
def test_cycle_through_the_caught_exception(impl, how):
    box = []
    c = impl.hold_error(Fails(box, how), Forever())
    c.send(None)  # the error is caught and kept; the back-off is pending
    ref = close_cycle(c, box)
    del c, box
    assert_freed(ref)


def test_cycle_through_a_local(impl):
    box = []
    c = impl.gather_each([ResultIs(box), Forever()])
    ref = close_cycle(c, box)  # the first result, kept in the results list, is the coroutine
    c.send(None)
    del c, box
    assert_freed(ref)


def test_cycle_through_a_parameter(impl):
    class Caught(Exception):
        box = []

    c = impl.gather_each([Forever()], catch=Caught)
    c.send(None)
    ref = close_cycle(c, Caught.box)
    del c, Caught
    assert_freed(ref)


def test_cycle_through_the_task(impl):
    loop = asyncio.new_event_loop()

    async def fail():
        raise ValueError(asyncio.current_task())  # the exception keeps the task

    try:
        task = loop.create_task(impl.hold_error(fail(), loop.create_future()))
        loop.run_until_complete(asyncio.sleep(0))  # the task runs up to its back-off
        assert not task.done()
    finally:
        loop.close()
    task._log_destroy_pending = False  # it is pending on purpose
    ref = weakref.ref(task)
    del task, loop
    assert_freed(ref)


# ---- the watch loop ----------------------------------------------------------------------


class Head(str):
    """A head the loop keeps from its start-up; it can carry a reference."""


@pytest.fixture
def quiet(monkeypatch):
    monkeypatch.setattr(shipwarden, "log", lambda msg: None)
    return monkeypatch


def test_watch_loop_cycle_through_its_start_head(quiet):
    box = []
    head = Head("a" * 40)
    head.box = box
    quiet.setattr(shipwarden, "get_local_head", lambda repo: head)
    c = shipwarden.watch_loop("/srv/app", "main", 0)
    c.send(None)  # start-up, then the first wait
    ref = close_cycle(c, box)
    del c, box, head
    quiet.undo()
    assert_freed(ref)


def test_watch_loop_cycle_through_the_error_of_its_backoff(quiet):
    box = []

    def get_remote_head(repo, branch):
        next(Fails(box, "traceback").__await__())

    quiet.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
    quiet.setattr(shipwarden, "get_remote_head", get_remote_head)
    c = shipwarden.watch_loop("/srv/app", "main", 0)
    c.send(None)  # the first wait
    c.send(None)  # the cycle fails: "Watcher error: ...", then the back-off wait
    ref = close_cycle(c, box)
    del c, box, get_remote_head
    quiet.undo()
    assert_freed(ref)


def test_watch_loop_cycle_through_its_task(quiet):
    loop = asyncio.new_event_loop()
    waits = iter([asyncio.sleep(0), loop.create_future()])  # the back-off never ends

    def get_remote_head(repo, branch):
        raise ValueError(asyncio.current_task())

    quiet.setattr(shipwarden, "asyncio", types.SimpleNamespace(
        sleep=lambda delay: next(waits), CancelledError=asyncio.CancelledError))
    quiet.setattr(shipwarden, "get_local_head", lambda repo: "a" * 40)
    quiet.setattr(shipwarden, "get_remote_head", get_remote_head)
    try:
        task = loop.create_task(shipwarden.watch_loop("/srv/app", "main", 0))
        for _ in range(3):
            loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
    finally:
        loop.close()
    task._log_destroy_pending = False
    ref = weakref.ref(task)
    del task, loop, waits, get_remote_head
    quiet.undo()
    assert_freed(ref)
