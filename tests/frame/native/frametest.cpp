// Test-only module that exposes the frame's binding and checks directly.
#include <Python.h>

#include "frame/atomic_write.h"
#include "frame/call.h"
#include "frame/coro.h"
#include "frame/error.h"
#include "frame/function.h"
#include "frame/json_scan.h"
#include "frame/json_text.h"
#include "frame/module.h"
#include "frame/sha256.h"
#include "frame/text.h"

namespace {
using frame::Accept;
using frame::Param;
using frame::Ref;

// Echoes the bound arguments as a tuple (and **kwargs when present).
Ref echo(frame::Call& c) {
    // The parameter count comes from the function object's own `__code__`, so one `echo` serves
    // `typed`, `method` and `coro_like`, whose signatures differ. `co_argcount` leaves out
    // `**kwargs`, hence the extra slot added below.
    Ref n = frame::getattr(c.function(), frame::from_utf8("__code__").get());
    Ref argc = frame::getattr(n.get(), frame::from_utf8("co_argcount").get());
    const Py_ssize_t count = PyLong_AsSsize_t(argc.get());
    Ref out = frame::check(PyTuple_New(count + (c.kwargs() ? 1 : 0)));
    // PyTuple_SET_ITEM steals a reference, while `c.arg(i)` is still owned elsewhere; without
    // Py_NewRef the argument would be released once too often when the tuple dies.
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(out.get(), i, Py_NewRef(c.arg(static_cast<std::size_t>(i))));
    // The keyword dict goes in the last slot: `method` called on `t` with `x=1` gives `(t, {'x':
    // 1})`.
    if (c.kwargs())
        PyTuple_SET_ITEM(out.get(), count, Py_NewRef(c.kwargs()));
    return out;
}

// Runs its argument; Exception-family errors come back as ("caught", exc).
Ref guarded(frame::Call& c) {
    Ref result;
    // One of the two lambdas fills `result`: when the call throws, its assignment never happens
    // and the handler's tuple takes its place. The "O" format takes a reference of its own, so the
    // exception outlives `e`.
    frame::catch_exception([&] { result = frame::call(c.arg(0)); },
                           [&](frame::Error& e) {
                               result = frame::check(Py_BuildValue("(sO)", "caught", e.value()));
                           });
    return result;
}

// `limit` is declared Accept::Any, so its conversion to an integer happens here; the default of -1
// reaches Text unchanged.
Ref list_repr(frame::Call& c) {
    Ref limit = frame::to_int(c.arg(1), "limit");
    return frame::Text().list_repr(c.arg(0), PyLong_AsSsize_t(limit.get())).finish();
}

// Awaits each awaitable of the list in turn and returns their results; an error matching
// `catch` is recorded as ("caught", exc) and the next awaitable follows.
frame::Coro gather_each_body(Ref awaitables, Ref catch_) {
    frame::Kept results("results", frame::new_list());
    // The size is read again on each pass because other code can change the list during a
    // suspension; an item appended meanwhile is awaited too.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(awaitables.get()); ++i) {
        // Declared inside the loop, so an exception recorded for one awaitable is gone before the
        // next one starts.
        frame::Kept e("e");
        try {
            // No local keeps the awaitable: across the suspension the delegate holds it.
            Ref r = co_await Ref::borrow(PyList_GET_ITEM(awaitables.get(), i));
            frame::list_append(results.get(), r.get());
        } catch (frame::Error& err) {
            e = err.take();
        }
        // With `catch=ValueError`, one awaitable returning 1 and a second raising ValueError give
        // `[1, ("caught", exc)]`. With `catch=None` the second error leaves the coroutine, and the
        // results gathered so far are dropped.
        if (e) {
            if (catch_.get() == Py_None || !frame::exception_matches(e.get(), catch_.get()))
                throw frame::Error(e.take());
            Ref entry = frame::check(Py_BuildValue("(sO)", "caught", e.get()));
            frame::list_append(results.get(), entry.get());
        }
    }
    co_return results.take();
}

// The body takes its Refs by value, which puts them in the coroutine frame; it runs on after this
// function has returned, so it must not reach back into `c`.
Ref gather_each(frame::Call& c) {
    return frame::make_coroutine(c, gather_each_body(Ref::borrow(c.arg(0)), Ref::borrow(c.arg(1))));
}

// Awaits `first`; when it raises an Exception, keeps it while awaiting `backoff`, then returns
// it (None when `first` succeeded): the shape of a retry loop's back-off.
frame::Coro hold_error_body(Ref first, Ref backoff) {
    // Declared outside the try block so that the exception stays held across the later await of
    // `backoff`.
    frame::Kept e("e");
    try {
        co_await first;
    } catch (frame::Error& err) {
        // Errors outside the Exception family, such as KeyboardInterrupt or asyncio's
        // CancelledError, go straight on to the awaiter and `backoff` is not awaited.
        if (!err.matches(PyExc_Exception))
            throw;
        e = err.take();
    }
    if (!e)
        co_return frame::none();
    // This await has to stand after the handler, since C++ allows no co_await inside a catch
    // block. If `backoff` itself raises, that error propagates and the kept one is dropped.
    co_await backoff;
    co_return e.take();
}

Ref hold_error(frame::Call& c) {
    return frame::make_coroutine(c, hold_error_body(Ref::borrow(c.arg(0)), Ref::borrow(c.arg(1))));
}

constexpr Param typed_params[] = {
    {"s", "str", Accept::Str},
    {"o", "Optional[str]", Accept::OptStr},
    {"l", "list", Accept::List},
    {"d", "Optional[Dict]", Accept::OptDict},
    {"i", "int", Accept::Int, frame::default_int(60)},
};
// Positions in `typed_params`: 4 is `i`, followed by `s`, `o`, `l` and `d` in declared order.
// Adding or moving a parameter there means renumbering here.
constexpr std::uint8_t int_first[] = {4, 0, 1, 2, 3};
const frame::FunctionSpec typed = {
    .name = "typed",
    .qualname = "typed",
    .doc = "typed(s, o, l, d, i=60)",
    .params = typed_params,
    .return_annotation = "tuple",
    .impl = echo,
    .check_order = int_first,
};

constexpr Param kw_params[] = {{"self"}};
// Unlike the other specs this one is not bound to the module: `body` hands it to make_class, and
// the qualname carries the class name to match.
const frame::FunctionSpec method = {
    .name = "method",
    .qualname = "Thing.method",
    .doc = "method(self, **kwargs) -> None",
    .params = kw_params,
    .return_annotation = "None",
    .impl = echo,
    .varkw = "kwargs",
};

constexpr Param guarded_params[] = {{"fn"}};
const frame::FunctionSpec guarded_spec = {
    .name = "guarded",
    .qualname = "guarded",
    .doc = "guarded(fn)",
    .params = guarded_params,
    .return_annotation = nullptr,
    .impl = guarded,
};

constexpr Param repr_params[] = {{"items"},
                                 {"limit", nullptr, Accept::Any, frame::default_int(-1)}};
const frame::FunctionSpec repr_spec = {
    .name = "list_repr",
    .qualname = "list_repr",
    .doc = "list_repr(items, limit=-1)",
    .params = repr_params,
    .return_annotation = "str",
    .impl = list_repr,
};

constexpr Param coro_params[] = {{"a", "str", Accept::Str}};
// The coroutine mark is set by the spec alone; `echo` still returns a plain tuple at once, whereas
// `gather_each` and `hold_error` really build a coroutine.
const frame::FunctionSpec coro_like = {
    .name = "coro_like",
    .qualname = "coro_like",
    .doc = "coro_like(a)",
    .params = coro_params,
    .return_annotation = "None",
    .impl = echo,
    .coroutine = true,
};

constexpr Param gather_params[] = {{"awaitables", "list", Accept::List},
                                   {"catch", nullptr, Accept::Any, frame::default_none}};
const frame::FunctionSpec gather_spec = {
    .name = "gather_each",
    .qualname = "gather_each",
    .doc = "gather_each(awaitables, catch=None)",
    .params = gather_params,
    .return_annotation = "list",
    .impl = gather_each,
    .coroutine = true,
};

constexpr Param hold_params[] = {{"first"}, {"backoff"}};
const frame::FunctionSpec hold_spec = {
    .name = "hold_error",
    .qualname = "hold_error",
    .doc = "hold_error(first, backoff)",
    .params = hold_params,
    .return_annotation = nullptr,
    .impl = hold_error,
    .coroutine = true,
};

// frame::atomic_write(path, data, mode) as the watcher's status file calls it.
Ref atomic_write(frame::Call& c) {
    // Converted before the write, so a mode that to_int rejects ends the call before the file is
    // touched.
    Ref mode = frame::to_int(c.arg(2), "mode");
    frame::atomic_write(c.arg(0), c.arg(1), static_cast<mode_t>(PyLong_AsLong(mode.get())));
    return frame::none();
}

constexpr Param atomic_write_params[] = {{"path"}, {"data"}, {"mode"}};
const frame::FunctionSpec atomic_write_spec = {
    .name = "atomic_write",
    .qualname = "atomic_write",
    .doc = "atomic_write(path, data, mode)",
    .params = atomic_write_params,
    .return_annotation = "None",
    .impl = atomic_write,
};

// The view points into the bytes object without copying, so it is good only while that object
// lives; the callers pass arguments of the running call. Length comes from the object, so embedded
// zero bytes count. A str or bytearray raises TypeError.
std::string_view bytes_of(PyObject* b) {
    if (!PyBytes_Check(b))
        frame::raise(PyExc_TypeError, "expected bytes");
    return {PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

Ref hex_str(const frame::Digest& d) {
    const std::string hex = frame::to_hex(d);
    return frame::check(
        PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
}

// sha256(data) / hmac_sha256(key, data) as hex; the digest fed in pieces of `chunk` bytes
// (0: at once), which is how a reader on a socket would feed it.
Ref sha256_hex(frame::Call& c) {
    const std::string_view data = bytes_of(c.arg(0));
    Ref chunk_obj = frame::to_int(c.arg(1), "chunk");
    const std::size_t chunk = PyLong_AsSize_t(chunk_obj.get());
    // Zero needs its own path: as a step in the loop below it would never advance `i`.
    if (chunk == 0)
        return hex_str(frame::sha256(data));
    frame::Sha256 s;
    // Ten bytes with a chunk of 4 are fed as 4, 4 and 2, since substr clips the last piece. Empty
    // data skips the loop and yields the digest of no input.
    for (std::size_t i = 0; i < data.size(); i += chunk)
        s.update(data.substr(i, chunk));
    return hex_str(s.finish());
}

Ref hmac_hex(frame::Call& c) {
    return hex_str(frame::hmac_sha256(bytes_of(c.arg(0)), bytes_of(c.arg(1))));
}

Ref same_bytes(frame::Call& c) {
    return frame::boolean(frame::same_in_constant_time(bytes_of(c.arg(0)), bytes_of(c.arg(1))));
}

// (valid, is an object, the top-level string member `name` or None).
Ref scan_json(frame::Call& c) {
    Py_ssize_t size = 0;
    // The UTF-8 text belongs to the str object, so `name` needs no freeing. Null means the str
    // cannot be encoded, for instance because of a lone surrogate, with the Python error already
    // set.
    const char* name = PyUnicode_AsUTF8AndSize(c.arg(1), &size);
    if (name == nullptr)
        frame::raise_pending();
    const frame::JsonScan s = frame::scan_json(
        bytes_of(c.arg(0)), std::string_view(name, static_cast<std::size_t>(size)));
    Ref member = frame::none();
    if (s.member)
        member = frame::check(PyUnicode_DecodeUTF8(
            s.member->data(), static_cast<Py_ssize_t>(s.member->size()), "surrogatepass"));
    return frame::check(Py_BuildValue("(OOO)", s.valid ? Py_True : Py_False,
                                      s.object ? Py_True : Py_False, member.get()));
}

constexpr Param sha_params[] = {{"data"}, {"chunk", nullptr, Accept::Any, frame::default_int(0)}};
const frame::FunctionSpec sha_spec = {
    .name = "sha256_hex",
    .qualname = "sha256_hex",
    .doc = "sha256_hex(data, chunk=0)",
    .params = sha_params,
    .return_annotation = "str",
    .impl = sha256_hex,
};
// Shared by two specs; `hmac_hex` reads `a` as the key and `b` as the data.
constexpr Param two_params[] = {{"a"}, {"b"}};
const frame::FunctionSpec hmac_spec = {
    .name = "hmac_sha256_hex",
    .qualname = "hmac_sha256_hex",
    .doc = "hmac_sha256_hex(key, data)",
    .params = two_params,
    .return_annotation = "str",
    .impl = hmac_hex,
};
const frame::FunctionSpec same_spec = {
    .name = "same_in_constant_time",
    .qualname = "same_in_constant_time",
    .doc = "same_in_constant_time(a, b)",
    .params = two_params,
    .return_annotation = "bool",
    .impl = same_bytes,
};
constexpr Param scan_params[] = {{"text"}, {"name", "str", Accept::Str}};
const frame::FunctionSpec scan_spec = {
    .name = "scan_json",
    .qualname = "scan_json",
    .doc = "scan_json(text, name)",
    .params = scan_params,
    .return_annotation = "tuple",
    .impl = scan_json,
};

// frame::float_repr(x), the number format of the frame's JSON text.
Ref float_repr(frame::Call& c) {
    // -1 is both PyFloat_AsDouble's error value and a legitimate input, so the pending error
    // decides. An int is accepted too: 3 is formatted as 3.0.
    const double v = PyFloat_AsDouble(c.arg(0));
    if (v == -1 && PyErr_Occurred())
        frame::raise_pending();
    const std::string text = frame::float_repr(v);
    return frame::check(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

constexpr Param float_repr_params[] = {{"x"}};
const frame::FunctionSpec float_repr_spec = {
    .name = "float_repr",
    .qualname = "float_repr",
    .doc = "float_repr(x)",
    .params = float_repr_params,
    .return_annotation = "str",
    .impl = float_repr,
};

// Fills the module when it is executed; a new spec stays invisible to Python until it is bound
// here.
void body(PyObject* m) {
    frame::bind_function(m, typed);
    frame::bind_function(m, guarded_spec);
    frame::bind_function(m, repr_spec);
    frame::bind_function(m, coro_like);
    frame::bind_function(m, gather_spec);
    frame::bind_function(m, hold_spec);
    frame::bind_function(m, atomic_write_spec);
    frame::bind_function(m, sha_spec);
    frame::bind_function(m, hmac_spec);
    frame::bind_function(m, same_spec);
    frame::bind_function(m, scan_spec);
    frame::bind_function(m, float_repr_spec);
    frame::bind(m, "Thing", frame::make_class(m, "Thing", "A test class.", {&method}));
}

PyModuleDef def = frame::module_def("_frametest", "Frame test module.", frame::module_slots<body>);

}  // namespace

// Multi-phase initialization: this returns the definition, not a module, and the import machinery
// then creates the module and runs `body` through the slots. The suffix after `PyInit_` must match
// the module name, `_frametest`.
PyMODINIT_FUNC PyInit__frametest() {
    return PyModuleDef_Init(&def);
}
