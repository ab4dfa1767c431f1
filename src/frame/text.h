// Building message texts: a string writer over PyUnicodeWriter, plus the renderings the
// modules' messages use (decimal numbers, the interpreter's repr of a list of strings).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "error.h"
#include "ref.h"

namespace frame {

class Text {
public:
    Text();
    ~Text();
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    Text& operator<<(std::string_view utf8);
    Text& operator<<(PyObject* str);  // str(obj); a str is written as it is
    Text& operator<<(const Ref& obj) { return *this << obj.get(); }
    Text& decimal(long long v);
    // A whole number in decimal (300), anything else as the interpreter shows a float (2.5).
    Text& number(double v);
    Text& repr(PyObject* obj);
    // repr of list[:limit] as the interpreter renders a list (limit < 0: the whole list).
    Text& list_repr(PyObject* list, Py_ssize_t limit = -1);
    Ref finish();

private:
    PyUnicodeWriter* w_;
};

// Joins pieces (UTF-8 literals, str objects or Refs) into one new str.
template <class... P>
Ref join(const P&... pieces) {
    Text t;
    (t << ... << pieces);
    return t.finish();
}

// The built-in str of an object, as a new reference.
inline Ref str_of(PyObject* obj) {
    return check(PyObject_Str(obj));
}

// str(obj) (a str as it is) as UTF-8 bytes, what UTF-8 cannot hold (a lone surrogate) as the
// codec error handler `errors` says ("replace", "surrogatepass", "surrogateescape").
std::string utf8_of(PyObject* obj, const char* errors = "replace");

// An exception as the last line of a traceback names it, without the module: "<type name>:
// <str(exc)>", or the type name alone when the text is empty.
Ref describe_exception(PyObject* exc);

}  // namespace frame
