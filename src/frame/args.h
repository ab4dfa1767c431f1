// Static description of a native function (parameters, annotations, defaults, docstring)
// and the binding of a vectorcall to it, with the TypeErrors of a Python-like function.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "ref.h"

namespace frame {

// What a parameter accepts. Exact types refuse subclasses, with a note on the TypeError.
enum class Accept : std::uint8_t {
    Any,      // no check
    Str,      // exactly str
    OptStr,   // exactly str, or None
    List,     // exactly list
    Dict,     // exactly dict
    OptDict,  // exactly dict, or None
    Int,      // int unchanged; other numbers through the built-in int
};

struct Default {
    enum class Kind : std::uint8_t { Required, None, Int, Str } kind = Kind::Required;
    long long int_value = 0;
    const char* str_value = nullptr;
};
inline constexpr Default required{};
inline constexpr Default default_none{Default::Kind::None};
constexpr Default default_int(long long v) {
    return {Default::Kind::Int, v, nullptr};
}
constexpr Default default_str(const char* s) {
    return {Default::Kind::Str, 0, s};
}

struct Param {
    const char* name;
    const char* annotation = nullptr;  // nullptr: not annotated
    Accept accept = Accept::Any;
    Default default_value = required;
};

class Call;
struct Target;
using Impl = Ref (*)(Call&);

struct FunctionSpec {
    const char* name;
    const char* qualname;
    const char* doc;
    std::span<const Param> params;  // positional-or-keyword, `self` first for methods
    const char* return_annotation;  // nullptr: none
    Impl impl;
    const char* varkw = nullptr;  // name of a **kwargs parameter, if any
    // Order in which parameter checks run; empty: parameter order.
    std::span<const std::uint8_t> check_order = {};
    bool coroutine = false;  // __code__ carries CO_COROUTINE
    // With no params: refuse arguments with the messages of a built-in that takes none.
    bool no_args_messages = false;
};

inline constexpr std::size_t max_params = 8;

// One call's arguments after binding and checking: borrowed or converted values by position.
class Call {
public:
    PyObject* arg(std::size_t i) const noexcept { return args_[i]; }
    // Every parameter's value, in parameter order.
    std::span<PyObject* const> args() const noexcept { return {args_, nargs_}; }
    PyObject* self() const noexcept { return args_[0]; }
    PyObject* kwargs() const noexcept { return kwargs_.get(); }  // **kwargs dict, or null
    PyObject* globals() const noexcept { return globals_; }
    PyObject* function() const noexcept { return function_; }

private:
    friend Ref bind_and_run(const Target& target, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames);
    PyObject* args_[max_params] = {};
    std::size_t nargs_ = 0;
    Ref owned_[max_params];  // values made by conversion
    Ref kwargs_;
    PyObject* globals_ = nullptr;
    PyObject* function_ = nullptr;
};

// What a call binds against: the function object's parts, all borrowed.
struct Target {
    PyObject* function;
    const FunctionSpec* spec;
    PyObject* globals;
    PyObject* defaults;            // tuple or nullptr
    PyObject* const* param_names;  // interned, one per parameter
};

// Binds a vectorcall to the target's spec, checks the parameters and runs the implementation.
Ref bind_and_run(const Target& target, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The checks of one parameter, usable on their own.
[[noreturn]] void raise_type(const char* param, const char* expected, PyObject* given);
PyObject* expect_exact(PyObject* value, PyTypeObject* type, const char* param, bool allow_none);
Ref to_int(PyObject* value, const char* param);

}  // namespace frame
