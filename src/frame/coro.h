// The coroutine bridge: a C++20 coroutine body (`frame::Coro`) driven by a Python coroutine
// object. The body starts lazily, awaits Python awaitables with `co_await` (their `__await__`
// iterator becomes the object's delegate: its yielded values go out through the object's
// send/throw, its result or error comes back at the `co_await`), and ends with
// `co_return value;` or an exception. The Python side follows the generator objects of the
// interpreter: the same states, the same delegation rules and the same messages, and the
// introspection `inspect` and asyncio rely on (cr_frame, cr_code, cr_origin...).
//
// What a suspended body keeps is visible to the garbage collector by construction: the
// promise lists the body's `Ref` parameters (other parameter types must be declared free of
// Python objects) and its `Kept` locals, and owns the delegate and the values in transit.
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

class Call;
class CoroPromise;

// Whether a coroutine body may take a parameter of type T by value: the parameter lives in the
// body's frame for the body's whole life, so it must hold no Python object that the garbage
// collector would not see. `Ref` parameters are seen (the promise lists them); plain numbers
// and enumerations hold nothing; any other type must be declared here by specialisation, next
// to its definition, as holding C++ values only.
template <class T>
inline constexpr bool holds_no_python_object = std::is_arithmetic_v<T> || std::is_enum_v<T>;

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

// A local of a coroutine body that lives across its suspensions. It registers with the promise
// of the body that is running when it is made and leaves it when it goes out of scope; in
// between, the coroutine object's traverse visits it, its clear drops it, and its cr_frame
// shows it under `name`. Everything a body keeps across a `co_await` is a parameter or a Kept
// (tests/test_source_rules.py holds bodies to that).
class Kept {
public:
    // `name` is a string literal: it is read for as long as the Kept lives.
    explicit Kept(const char* name, Ref value = Ref());
    ~Kept();
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    Kept& operator=(Ref value) noexcept {
        value_ = std::move(value);
        return *this;
    }
    PyObject* get() const noexcept { return value_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(value_); }
    [[nodiscard]] Ref take() noexcept { return std::move(value_); }
    const char* name() const noexcept { return name_; }

private:
    friend class CoroPromise;
    const char* name_;
    Ref value_;
    CoroPromise* promise_;
    Kept* prev_ = nullptr;
    Kept* next_ = nullptr;
};

// The promise holds what passes between the Python object and the suspended body. Every field
// is an owned reference; the object reads them only while the body is suspended or done.
class CoroPromise {
public:
    class Awaiter;

    // User-provided on purpose: GCC 12 leaves an implicitly constructed promise's members
    // uninitialised (they showed the body's parameter copies).
    CoroPromise() noexcept {}
    // The body's parameters live in its frame for its whole life; the promise keeps the
    // addresses of the `Ref` ones so that the garbage collector sees what they hold, and
    // refuses at compile time a parameter type that could hide a Python object.
    template <class... Params>
    explicit CoroPromise(Params&... params) noexcept {
        static_assert((0 + ... + std::is_same_v<Params, Ref>) <= max_roots,
                      "too many Ref parameters for the coroutine bridge");
        static_assert(((std::is_same_v<Params, Ref> || holds_no_python_object<Params>)&&...),
                      "a coroutine body parameter must be a Ref or a type declared with "
                      "frame::holds_no_python_object");
        (hold(params), ...);
    }
    std::span<Ref* const> roots() const noexcept { return {roots_, nroots_}; }

    // The body's Kept locals, oldest first.
    template <class F>
    void for_each_kept(F&& f) const {
        for (Kept* k = kept_first_; k != nullptr; k = k->next_)
            f(*k);
    }

    // The promise of the body running on this thread, if any; Kept registers with it.
    static CoroPromise* running() noexcept;
    // Marks this body as running on this thread for the life of the scope.
    class RunningScope {
    public:
        explicit RunningScope(CoroPromise& p) noexcept;
        ~RunningScope();
        RunningScope(const RunningScope&) = delete;
        RunningScope& operator=(const RunningScope&) = delete;

    private:
        CoroPromise* outer_;
    };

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
    friend class Kept;
    static constexpr std::size_t max_roots = 6;
    void hold(Ref& r) noexcept { roots_[nroots_++] = &r; }
    template <class T>
    void hold(T&) noexcept {}
    Ref* roots_[max_roots] = {};
    std::size_t nroots_ = 0;
    Kept* kept_first_ = nullptr;
    Kept* kept_last_ = nullptr;
};

// Awaiting a Python awaitable: take its `__await__` iterator and run it to its first yield
// (await_ready); a yield suspends the body with the iterator as delegate (await_suspend); the
// resumption gives the delegate's result or raises its error (await_resume). Across the
// suspension the awaiter itself holds nothing: the promise owns the delegate.
class CoroPromise::Awaiter {
public:
    Awaiter(CoroPromise& promise, Ref awaitable) noexcept
        : promise_(promise), awaitable_(std::move(awaitable)) {}

    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    Ref await_resume();

private:
    CoroPromise& promise_;
    Ref awaitable_;  // emptied by await_ready
    Ref value_;      // the result when the iterator finished without yielding
};

inline CoroPromise::Awaiter CoroPromise::await_transform(Ref awaitable) noexcept {
    return Awaiter(*this, std::move(awaitable));
}

// Creates the module's coroutine type and its `__await__` iterator type (module state).
void init_coroutine_types(PyObject* module);

// A new, not yet started coroutine object of the module's coroutine type driving `body`, for
// a call of a coroutine function: it takes the function's names and code, and keeps the call's
// arguments as its parameters (what cr_frame shows).
Ref make_coroutine(const Call& call, Coro body);

}  // namespace frame
