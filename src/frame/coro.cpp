// The Python coroutine object over a C++ body, and its `__await__` iterator.
#include "coro.h"

#include <frameobject.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "call.h"
#include "function.h"
#include "module.h"
#include "names.h"
#include "text.h"

namespace frame {

// ---- the C++ side -------------------------------------------------------------------------

void CoroPromise::unhandled_exception() noexcept {
    try {
        throw;
    } catch (Error& e) {
        error = std::move(e);
    } catch (...) {
        set_from_unknown_exception();
        error.emplace();
    }
}

namespace {
// Per thread: a body runs on the thread that resumed it, and another thread may resume its
// own body whenever this one lets the GIL go.
thread_local CoroPromise* running_promise = nullptr;
}  // namespace

CoroPromise* CoroPromise::running() noexcept {
    return running_promise;
}

CoroPromise::RunningScope::RunningScope(CoroPromise& p) noexcept
    : outer_(std::exchange(running_promise, &p)) {}

CoroPromise::RunningScope::~RunningScope() {
    running_promise = outer_;
}

Kept::Kept(const char* name, Ref value)
    : name_(name), value_(std::move(value)), promise_(CoroPromise::running()) {
    if (promise_ == nullptr)
        raise(PyExc_SystemError, "frame::Kept made outside a running coroutine body");
    prev_ = promise_->kept_last_;
    (prev_ ? prev_->next_ : promise_->kept_first_) = this;
    promise_->kept_last_ = this;
}

Kept::~Kept() {
    (prev_ ? prev_->next_ : promise_->kept_first_) = next_;
    (next_ ? next_->prev_ : promise_->kept_last_) = prev_;
}

namespace {

Name name_close{"close"}, name_throw{"throw"}, name_value{"value"}, name_code{"__code__"},
    name_cr_await{"cr_await"};

// A generator made by a function decorated with types.coroutine: awaitable as it is.
bool is_iterable_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj))
        return false;
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(obj));
    const bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
}

bool is_coroutine(PyObject* obj) {
    return PyCoro_CheckExact(obj) || is_iterable_coroutine(obj);
}

// The iterator that `await obj` drives, with the interpreter's checks and messages.
Ref awaitable_iter(PyObject* obj) {
    Ref it;
    if (is_coroutine(obj)) {
        it = Ref::borrow(obj);
    } else {
        PyAsyncMethods* am = Py_TYPE(obj)->tp_as_async;
        if (am == nullptr || am->am_await == nullptr)
            raise_format(PyExc_TypeError, "'%.100s' object can't be awaited",
                         Py_TYPE(obj)->tp_name);
        it = check(am->am_await(obj));
        if (is_coroutine(it.get()))
            raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(it.get()))
            raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it.get())->tp_name);
    }
    // A Python coroutine suspended in an await of its own already has an awaiter.
    if (PyCoro_CheckExact(it.get()) && getattr(it.get(), name_cr_await).get() != Py_None)
        raise(PyExc_RuntimeError, "coroutine is being awaited already");
    return it;
}

}  // namespace

bool CoroPromise::Awaiter::await_ready() {
    Ref it = awaitable_iter(awaitable_.get());
    awaitable_ = Ref();
    PyObject* out = nullptr;
    switch (PyIter_Send(it.get(), Py_None, &out)) {
        case PYGEN_RETURN:
            value_ = Ref::steal(out);
            return true;
        case PYGEN_ERROR:
            raise_pending();
        case PYGEN_NEXT:
            break;
    }
    promise_.delegate = std::move(it);
    promise_.yielded = Ref::steal(out);
    return false;
}

Ref CoroPromise::Awaiter::await_resume() {
    if (value_)
        return std::move(value_);
    if (promise_.thrown) {
        Error e = std::move(*promise_.thrown);
        promise_.thrown.reset();
        throw e;
    }
    Ref sent = std::exchange(promise_.sent, Ref());
    return sent ? sent : none();
}

// ---- the Python side ----------------------------------------------------------------------

namespace {

enum class State : std::uint8_t { created, suspended, running, finished };

struct Coroutine {
    PyObject_HEAD Coro::Handle body;  // null once finished
    State state;
    PyObject* name;
    PyObject* qualname;
    PyObject* function;  // the coroutine function: cr_code, and the globals of cr_frame
    PyObject* args;      // tuple: the call's arguments, in parameter order
    PyObject* origin;    // cr_origin: a tuple, or null when origin tracking was off
};

struct Wrapper {  // what __await__ returns
    PyObject_HEAD PyObject* coroutine;
};

Coroutine* as_coro(PyObject* o) {
    return reinterpret_cast<Coroutine*>(o);
}

// Destroys the body's frame. The coroutine is marked finished first, so that code run by the
// release of the frame's locals finds it finished rather than half torn down.
void finish(Coroutine* c) noexcept {
    c->state = State::finished;
    if (Coro::Handle h = std::exchange(c->body, {}))
        h.destroy();
}

PySendResult fail(PyObject* type, const char* message) noexcept {
    PyErr_SetString(type, message);
    return PYGEN_ERROR;
}
PySendResult fail_running() noexcept {
    return fail(PyExc_ValueError, "coroutine already executing");
}
PySendResult fail_reused() noexcept {
    return fail(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
}

// A StopIteration leaving a coroutine would look like its return; it becomes a RuntimeError.
void raise_from_stop_iteration(Error& e) noexcept {
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, Py_NewRef(e.value()));
    PyException_SetContext(exc, Py_NewRef(e.value()));
    PyErr_SetRaisedException(exc);
}

// Runs the body to its next suspension or its end; `sent` or `thrown` is what its pending
// co_await receives.
PySendResult resume(Coroutine* c, Ref sent, std::optional<Error> thrown, PyObject** out) noexcept {
    CoroPromise& p = c->body.promise();
    p.sent = std::move(sent);
    p.thrown = std::move(thrown);
    c->state = State::running;
    {
        CoroPromise::RunningScope running(p);
        c->body.resume();
    }
    if (!c->body.done()) {
        c->state = State::suspended;
        *out = p.yielded.release();
        return PYGEN_NEXT;
    }
    Ref result = std::move(p.result);
    std::optional<Error> error = std::move(p.error);
    finish(c);
    if (error) {
        if (error->matches(PyExc_StopIteration))
            raise_from_stop_iteration(*error);
        else
            error->restore();
        return PYGEN_ERROR;
    }
    *out = result ? result.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// What the interpreter does for gen.send(arg) (and next(), and am_send).
PySendResult send(Coroutine* c, PyObject* arg, PyObject** out) noexcept {
    *out = nullptr;
    switch (c->state) {
        case State::created:
            if (arg != Py_None)
                return fail(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return resume(c, Ref(), std::nullopt, out);
        case State::running:
            return fail_running();
        case State::finished:
            return fail_reused();
        case State::suspended:
            break;
    }
    CoroPromise& p = c->body.promise();
    Ref delegate = p.delegate;  // owned: the call below may run anything
    if (!delegate)
        return resume(c, Ref::borrow(arg), std::nullopt, out);
    c->state = State::running;
    PyObject* r = nullptr;
    const PySendResult s = PyIter_Send(delegate.get(), arg, &r);
    c->state = State::suspended;
    if (s == PYGEN_NEXT) {
        *out = r;
        return PYGEN_NEXT;
    }
    p.delegate = Ref();
    if (s == PYGEN_RETURN)
        return resume(c, Ref::steal(r), std::nullopt, out);
    return resume(c, Ref(), Error(), out);
}

// A send result as a method result: the yielded value, or StopIteration carrying the return.
PyObject* as_method_result(PySendResult s, PyObject* out) noexcept {
    if (s != PYGEN_RETURN)
        return out;
    if (out == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, out)) {
        PyErr_SetRaisedException(e);  // an instance, so a tuple value is not unpacked
    }
    Py_DECREF(out);
    return nullptr;
}

// resume() with its outcome as a method result.
PyObject* resume_method(Coroutine* c, Ref sent, std::optional<Error> thrown) noexcept {
    PyObject* out = nullptr;
    const PySendResult s = resume(c, std::move(sent), std::move(thrown), &out);
    return as_method_result(s, out);
}

// Closes a delegate the way `yield from` does: its close(), if it has one.
int close_delegate(PyObject* delegate) noexcept {
    PyObject* meth = nullptr;
    if (PyObject_GetOptionalAttr(delegate, name_close, &meth) < 0)
        PyErr_WriteUnraisable(delegate);
    if (meth == nullptr)
        return 0;
    Ref r = Ref::steal(PyObject_CallNoArgs(meth));
    Py_DECREF(meth);
    return r ? 0 : -1;
}

// The exception that throw(typ[, val[, tb]]) raises, checked as the interpreter checks it;
// empty with an error set when the arguments cannot be raised.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return Ref();
    }
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ)))
            exc = Ref::borrow(val);
        else if (val == nullptr || val == Py_None)
            exc = Ref::steal(PyObject_CallNoArgs(typ));
        else if (PyTuple_Check(val))
            exc = Ref::steal(PyObject_Call(typ, val, nullptr));
        else
            exc = Ref::steal(PyObject_CallOneArg(typ, val));
        if (!exc)
            return Ref();
        if (!PyExceptionInstance_Check(exc.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc.get())->tp_name);
            return Ref();
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return Ref();
        }
        exc = Ref::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return Ref();
    }
    if (tb != nullptr && PyException_SetTraceback(exc.get(), tb) < 0)
        return Ref();
    return exc;
}

// Hands throw()'s arguments to the delegate's own throw. The old multi-argument form goes over
// as the one exception it stands for, so that only the outer object warns about it.
PyObject* call_delegate_throw(PyObject* meth, PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (val == nullptr && tb == nullptr)
        return PyObject_CallOneArg(meth, typ);
    if (Ref single = thrown_exception(typ, val, tb))
        return PyObject_CallOneArg(meth, single.get());
    PyErr_Clear();  // arguments that cannot be raised: the delegate reports them itself
    return tb == nullptr ? PyObject_CallFunctionObjArgs(meth, typ, val, nullptr)
                         : PyObject_CallFunctionObjArgs(meth, typ, val, tb, nullptr);
}

// gen.throw(): forwarded to the delegate first; raised in the body when the delegate does not
// take it (no throw method, or it raised); GeneratorExit closes the delegate instead.
PyObject* throw_into(Coroutine* c, PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (c->state == State::suspended && c->body.promise().delegate) {
        CoroPromise& p = c->body.promise();
        Ref delegate = p.delegate;
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            c->state = State::running;
            const int err = close_delegate(delegate.get());
            c->state = State::suspended;
            p.delegate = Ref();
            if (err < 0)
                return resume_method(c, Ref(), Error());
        } else {
            PyObject* meth = nullptr;
            if (PyObject_GetOptionalAttr(delegate.get(), name_throw, &meth) < 0)
                return nullptr;
            if (meth == nullptr) {
                p.delegate = Ref();
            } else {
                c->state = State::running;
                Ref r = Ref::steal(call_delegate_throw(meth, typ, val, tb));
                c->state = State::suspended;
                Py_DECREF(meth);
                if (r)
                    return r.release();  // the delegate took it and yielded again
                p.delegate = Ref();
                Error e;
                if (!e.matches(PyExc_StopIteration))
                    return resume_method(c, Ref(), std::move(e));
                // The delegate returned: its value is the result of the body's co_await.
                Ref value = Ref::steal(PyObject_GetAttr(e.value(), name_value));
                if (!value)
                    return resume_method(c, Ref(), Error());
                return resume_method(c, std::move(value), std::nullopt);
            }
        }
    }
    Ref exc = thrown_exception(typ, val, tb);
    if (!exc)
        return nullptr;
    switch (c->state) {
        case State::created:
            // Raised before the first line of the body could run; nothing runs at all.
            finish(c);
            PyErr_SetRaisedException(exc.release());
            return nullptr;
        case State::running:
            fail_running();
            return nullptr;
        case State::finished:
            fail_reused();
            return nullptr;
        case State::suspended:
            break;
    }
    return resume_method(c, Ref(), Error(std::move(exc)));
}

// gen.close(): closes the delegate, raises GeneratorExit in the body, and gives back the
// body's return value if it returns.
PyObject* close(Coroutine* c) noexcept {
    switch (c->state) {
        case State::created:
            finish(c);
            Py_RETURN_NONE;
        case State::finished:
            Py_RETURN_NONE;
        case State::running:
            fail_running();
            return nullptr;
        case State::suspended:
            break;
    }
    CoroPromise& p = c->body.promise();
    std::optional<Error> thrown;
    if (Ref delegate = p.delegate) {
        c->state = State::running;
        const int err = close_delegate(delegate.get());
        c->state = State::suspended;
        p.delegate = Ref();
        if (err < 0)
            thrown.emplace();
    }
    if (!thrown) {
        PyErr_SetNone(PyExc_GeneratorExit);
        thrown.emplace();
    }
    PyObject* out = nullptr;
    switch (resume(c, Ref(), std::move(thrown), &out)) {
        case PYGEN_NEXT:
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        case PYGEN_RETURN:
            return out;
        case PYGEN_ERROR:
            break;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// ---- slots and methods --------------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) noexcept {
    return boundary<PySendResult>(PYGEN_ERROR, [&] { return send(as_coro(self), arg, out); });
}

PyObject* coro_send(PyObject* self, PyObject* arg) noexcept {
    return boundary([&] {
        PyObject* out = nullptr;
        const PySendResult s = send(as_coro(self), arg, &out);
        return as_method_result(s, out);
    });
}

PyObject* coro_iternext(PyObject* self) noexcept {
    return boundary([&] {
        PyObject* out = nullptr;
        const PySendResult s = send(as_coro(self), Py_None, &out);
        if (s == PYGEN_RETURN && out == Py_None) {
            Py_DECREF(out);  // plain exhaustion: no StopIteration needed
            return static_cast<PyObject*>(nullptr);
        }
        return as_method_result(s, out);
    });
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return boundary([&]() -> PyObject* {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
            return nullptr;
        }
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
            return nullptr;
        }
        if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1) < 0)
            return nullptr;
        return throw_into(as_coro(self), args[0], nargs > 1 ? args[1] : nullptr,
                          nargs > 2 ? args[2] : nullptr);
    });
}

PyObject* coro_close(PyObject* self, PyObject*) noexcept {
    return boundary([&] { return close(as_coro(self)); });
}

PyObject* coro_await(PyObject* self) noexcept {
    return boundary([&] {
        PyObject* module = PyType_GetModule(Py_TYPE(self));
        if (module == nullptr)
            raise_pending();
        auto* type = reinterpret_cast<PyTypeObject*>(state(module).coroutine_wrapper_type);
        Wrapper* w = PyObject_GC_New(Wrapper, type);
        if (w == nullptr)
            raise_pending();
        w->coroutine = Py_NewRef(self);
        PyObject_GC_Track(w);
        return reinterpret_cast<PyObject*>(w);
    });
}

// Like the interpreter's coroutines: a warning when never started, else close().
void coro_finalize(PyObject* self) noexcept {
    Coroutine* c = as_coro(self);
    if (c->state == State::finished)
        return;
    PyObject* saved = PyErr_GetRaisedException();
    if (c->state == State::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject* r = boundary([&] { return close(c); });
        if (r == nullptr)
            PyErr_WriteUnraisable(self);
        Py_XDECREF(r);
    }
    PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Coroutine* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->function);
    Py_VISIT(c->args);
    Py_VISIT(c->origin);
    if (c->body) {
        // All the body keeps: its parameters, its Kept locals and the promise's fields.
        CoroPromise& p = c->body.promise();
        for (Ref* r : p.roots())
            Py_VISIT(r->get());
        int status = 0;
        p.for_each_kept([&](const Kept& k) {
            if (status == 0 && k.get() != nullptr)
                status = visit(k.get(), arg);
        });
        if (status != 0)
            return status;
        Py_VISIT(p.delegate.get());
        Py_VISIT(p.yielded.get());
        Py_VISIT(p.sent.get());
        if (p.thrown)
            Py_VISIT(p.thrown->value());
        Py_VISIT(p.result.get());
        if (p.error)
            Py_VISIT(p.error->value());
    }
    return 0;
}

// Breaks every cycle through the coroutine: the body's frame goes with all it keeps, and so do
// the arguments and the function.
int coro_clear(PyObject* self) noexcept {
    Coroutine* c = as_coro(self);
    finish(c);
    Py_CLEAR(c->args);
    Py_CLEAR(c->function);
    return 0;
}

void coro_dealloc(PyObject* self) noexcept {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // close() resurrected it
    PyTypeObject* type = Py_TYPE(self);
    Coroutine* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    finish(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->function);
    Py_CLEAR(c->args);
    Py_CLEAR(c->origin);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* coro_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_coro(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_coro(self)->qualname);
}

int set_str(PyObject*& field, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_SETREF(field, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_coro(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_coro(self)->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->state == State::running);
}
PyObject* get_suspended(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->state == State::suspended);
}
PyObject* get_await(PyObject* self, void*) noexcept {
    Coroutine* c = as_coro(self);
    PyObject* d = c->body ? c->body.promise().delegate.get() : nullptr;
    return Py_NewRef(d ? d : Py_None);
}

PyObject* get_code(PyObject* self, void*) noexcept {
    // Owned: building the code on first access runs Python code, which may clear the field.
    Ref function = Ref::borrow(as_coro(self)->function);
    if (!function)
        Py_RETURN_NONE;  // cleared by the collector
    return PyObject_GetAttr(function.get(), name_code);
}

PyObject* get_origin(PyObject* self, void*) noexcept {
    PyObject* origin = as_coro(self)->origin;
    return Py_NewRef(origin ? origin : Py_None);
}

// A frame of the function's code whose locals are the coroutine's: its parameters, then the
// body's Kept locals that hold a value. None once the coroutine is finished. The body runs
// without a Python frame of its own, so each access makes a new one that shows the state of
// that moment (its line is the code's first).
Ref body_frame(Coroutine* c) {
    if (c->state == State::finished || c->function == nullptr)
        return none();
    // Everything is owned here before the first call into Python, which may run code that
    // resumes, closes or clears the coroutine.
    Ref function = Ref::borrow(c->function);
    Ref args = Ref::borrow(c->args);
    std::vector<std::pair<const char*, Ref>> kept;
    if (c->body)
        c->body.promise().for_each_kept([&](const Kept& k) {
            if (k)
                kept.emplace_back(k.name(), Ref::borrow(k.get()));
        });

    Ref code = getattr(function.get(), name_code);
    if (!PyCode_Check(code.get()))
        raise(PyExc_TypeError, "__code__ is not a code object");
    auto* co = reinterpret_cast<PyCodeObject*>(code.get());
    Ref frame = check(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), co, function_globals(function.get()), nullptr)));
    Ref locals = check(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.get())));
    Ref names = check(PyCode_GetVarnames(co));
    const Py_ssize_t n = PyTuple_GET_SIZE(args.get());
    if (PyTuple_GET_SIZE(names.get()) < n)
        raise(PyExc_SystemError, "coroutine has more arguments than its code has locals");
    for (Py_ssize_t i = 0; i < n; ++i)
        check_status(PyObject_SetItem(locals.get(), PyTuple_GET_ITEM(names.get(), i),
                                      PyTuple_GET_ITEM(args.get(), i)));
    for (const auto& [name, value] : kept)
        check_status(PyObject_SetItem(locals.get(), from_utf8(name).get(), value.get()));
    return frame;
}

PyObject* get_frame(PyObject* self, void*) noexcept {
    return boundary([&] { return body_frame(as_coro(self)).release(); });
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O,
     PyDoc_STR("send(arg) -> send 'arg' into coroutine,\n"
               "return next iterated value or raise StopIteration.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)),
     METH_FASTCALL,
     PyDoc_STR("throw(value)\nthrow(type[,value[,traceback]])\n\n"
               "Raise exception in coroutine, return next iterated value or raise\n"
               "StopIteration.\nthe (type, val, tb) signature is deprecated,\n"
               "and may be removed in a future version of Python.")},
    {"close", coro_close, METH_NOARGS,
     PyDoc_STR("close() -> raise GeneratorExit inside coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {0, nullptr},
};

// ---- the __await__ iterator ---------------------------------------------------------------

PyObject* wrapped(PyObject* self) {
    return reinterpret_cast<Wrapper*>(self)->coroutine;
}

PyObject* wrapper_iternext(PyObject* self) noexcept {
    return coro_iternext(wrapped(self));
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) noexcept {
    return coro_send(wrapped(self), arg);
}
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return coro_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) noexcept {
    return coro_close(wrapped(self), nullptr);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

int wrapper_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<Wrapper*>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, PyDoc_STR("send(arg) -> send 'arg' into the coroutine.")},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)),
     METH_FASTCALL, PyDoc_STR("throw(value) -> raise exception in the coroutine.")},
    {"close", wrapper_close, METH_NOARGS, PyDoc_STR("close() -> close the coroutine.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

constexpr unsigned long type_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

Ref make_type(PyObject* module, const char* suffix, int size, unsigned long flags,
              PyType_Slot* slots) {
    // The type's name carries the module, as the function type's does; the name is copied.
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref full = join(module_name, suffix);
    std::string name = PyUnicode_AsUTF8(full.get());
    PyType_Spec spec = {name.c_str(), size, 0, static_cast<unsigned int>(flags), slots};
    return check(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

}  // namespace

void init_coroutine_types(PyObject* module) {
    ModuleState& s = state(module);
    s.coroutine_type = make_type(module, ".coroutine", sizeof(Coroutine),
                                 type_flags | Py_TPFLAGS_MANAGED_WEAKREF, coro_slots)
                           .release();
    s.coroutine_wrapper_type =
        make_type(module, ".coroutine_wrapper", sizeof(Wrapper), type_flags, wrapper_slots)
            .release();
}

namespace {

// cr_origin as the interpreter computes it for a coroutine made now: (file, line, function) of
// the innermost `depth` Python frames, starting at the caller of the coroutine function.
Ref origin_of_call() {
    const int depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    if (depth <= 0)
        return Ref();
    Ref origin = new_list();
    Ref frame = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    for (int i = 0; i < depth && frame; ++i) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        Ref entry =
            check(Py_BuildValue("OiO", co->co_filename, PyFrame_GetLineNumber(f), co->co_name));
        list_append(origin.get(), entry.get());
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return check(PyList_AsTuple(origin.get()));
}

Ref arguments_of(const Call& call) {
    std::span<PyObject* const> args = call.args();
    const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
    Ref tuple = check(PyTuple_New(n + (call.kwargs() ? 1 : 0)));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[static_cast<std::size_t>(i)]));
    if (call.kwargs())
        PyTuple_SET_ITEM(tuple.get(), n, Py_NewRef(call.kwargs()));
    return tuple;
}

}  // namespace

Ref make_coroutine(const Call& call, Coro body) {
    PyObject* function = call.function();
    Ref args = arguments_of(call);
    Ref origin = origin_of_call();
    auto* type = reinterpret_cast<PyTypeObject*>(state(function_module(function)).coroutine_type);
    Coroutine* c = PyObject_GC_New(Coroutine, type);
    if (c == nullptr)
        raise_pending();
    new (&c->body) Coro::Handle(body.release());
    c->state = State::created;
    c->name = Py_NewRef(function_name(function));
    c->qualname = Py_NewRef(function_qualname(function));
    c->function = Py_NewRef(function);
    c->args = args.release();
    c->origin = origin.release();
    PyObject_GC_Track(c);
    return Ref::steal(reinterpret_cast<PyObject*>(c));
}

}  // namespace frame
