"""The Python twins of the frame test module's coroutine functions: the same bodies written
as `async def`, so that a test can run both and expect the same."""


async def py_gather_each(awaitables, catch=None):
    results = []
    for a in awaitables:
        try:
            results.append(await a)
        except BaseException as e:
            if catch is None or not isinstance(e, catch):
                raise
            results.append(("caught", e))
    return results


async def py_hold_error(first, backoff):
    try:
        await first
    except Exception as e:
        await backoff
        return e
    return None


for twin in (py_gather_each, py_hold_error):
    twin.__qualname__ = twin.__name__ = twin.__name__.removeprefix("py_")
