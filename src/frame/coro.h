// The coroutine bridge: a C++20 coroutine body (`frame::Coro`) driven by a Python coroutine
// object. The body starts lazily, awaits Python awaitables with `co_await` (their `__await__`
// iterator becomes the object's delegate: its yielded values go out through the object's
// send/throw, its result or error comes back at the `co_await`), and ends with
// `co_return value;` or an exception. The Python side follows the generator objects of the
// interpreter: the same states, the same delegation rules and the same messages.
#pragma once

#include <Python.h>

#include <coroutine>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "error.h"
#include "ref.h"

namespace frame {

class CoroPromise;

// Return type of a C++ coroutine body; owns the body until a Python object takes it over.
class Coro {
public:
    using promise_type = CoroPromise;
    using Handle = std::coroutine_handle<CoroPromise>;

    explicit Coro(Handle h) noexcept : h_(h) {}
    Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    Coro& operator=(Coro&&) = delete;
    ~Coro() {
        if (h_)
            h_.destroy();
    }

    [[nodiscard]] Handle release() noexcept { return std::exchange(h_, {}); }

private:
    Handle h_;
};

// The promise holds what passes between the Python object and the suspended body. Every field
// is an owned reference; the object reads them only while the body is suspended or done.
class CoroPromise {
public:
    class Awaiter;

    // User-provided on purpose: GCC 12 leaves an implicitly constructed promise's members
    // uninitialised (they showed the body's parameter copies).
    CoroPromise() noexcept {}
    // The body's `Ref` parameters live in its frame for its whole life; the promise keeps
    // their addresses so that the garbage collector sees what they hold.
    template <class... Params>
    explicit CoroPromise(Params&... params) noexcept {
        static_assert((0 + ... + std::is_same_v<Params, Ref>) <= max_roots,
                      "too many Ref parameters for the coroutine bridge");
        (hold(params), ...);
    }
    std::span<Ref* const> roots() const noexcept { return {roots_, nroots_}; }

    Coro get_return_object() noexcept { return Coro(Coro::Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }  // lazy: runs on first send
    std::suspend_always final_suspend() noexcept { return {}; }    // the object destroys it
    void return_value(Ref value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept;

    // Only Python awaitables can be awaited: `Ref r = co_await awaitable;`.
    Awaiter await_transform(Ref awaitable) noexcept;

    // Set at a suspension: the iterator being awaited and the value it yielded.
    Ref delegate;
    Ref yielded;
    // Set before a resumption: what the pending co_await gives back, or the error it raises.
    Ref sent;
    std::optional<Error> thrown;
    // The outcome once the body is done.
    Ref result;
    std::optional<Error> error;

private:
    static constexpr std::size_t max_roots = 6;
    void hold(Ref& r) noexcept { roots_[nroots_++] = &r; }
    template <class T>
    void hold(T&) noexcept {}
    Ref* roots_[max_roots] = {};
    std::size_t nroots_ = 0;
};

// Awaiting a Python awaitable: take its `__await__` iterator and run it to its first yield
// (await_ready); a yield suspends the body with the iterator as delegate (await_suspend); the
// resumption gives the delegate's result or raises its error (await_resume).
class CoroPromise::Awaiter {
public:
    Awaiter(CoroPromise& promise, Ref awaitable) noexcept
        : promise_(promise), awaitable_(std::move(awaitable)) {}

    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Ref await_resume();

private:
    CoroPromise& promise_;
    Ref awaitable_;
    Ref value_;  // the result when the iterator finished without yielding
};

inline CoroPromise::Awaiter CoroPromise::await_transform(Ref awaitable) noexcept {
    return Awaiter(*this, std::move(awaitable));
}

// Creates the module's coroutine type and its `__await__` iterator type (module state).
void init_coroutine_types(PyObject* module);

// A new, not yet started coroutine object of the module's coroutine type driving `body`.
Ref make_coroutine(PyObject* module, Coro body, PyObject* name, PyObject* qualname);

}  // namespace frame
