// Text writer implementation.
#include "text.h"

namespace frame {

// Builds Python strings piece by piece in a PyUnicodeWriter that the Text object owns. The writing
// methods append and return the object, so calls can be chained, and failures leave through check
// and check_status. finish ends the writing and yields the str; a Text dropped earlier discards
// its writer.
Text::Text() : w_(PyUnicodeWriter_Create(0)) {
    if (w_ == nullptr)
        raise_pending();
}

Text::~Text() {
    if (w_ != nullptr)
        PyUnicodeWriter_Discard(w_);
}

Text& Text::operator<<(std::string_view utf8) {
    check_status(PyUnicodeWriter_WriteUTF8(w_, utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
    return *this;
}

Text& Text::operator<<(PyObject* obj) {
    check_status(PyUnicodeWriter_WriteStr(w_, obj));
    return *this;
}

Text& Text::decimal(long long v) {
    Ref n = check(PyLong_FromLongLong(v));
    check_status(PyUnicodeWriter_WriteStr(w_, n.get()));
    return *this;
}

Text& Text::number(double v) {
    // The range test first: the conversion of a value outside it is undefined.
    if (v > -1e15 && v < 1e15 && v == static_cast<double>(static_cast<long long>(v)))
        return decimal(static_cast<long long>(v));
    // Fractions, large values, infinities and NaN end up here: NaN fails every comparison above.
    Ref f = check(PyFloat_FromDouble(v));
    return repr(f.get());
}

Text& Text::repr(PyObject* obj) {
    check_status(PyUnicodeWriter_WriteRepr(w_, obj));
    return *this;
}

Text& Text::list_repr(PyObject* list, Py_ssize_t limit) {
    // Same output as repr(list[:limit]) without building the slice.
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (limit >= 0 && limit < n)
        n = limit;
    *this << "[";
    // The list's size is read again at each step, since an item's repr may shrink the list and
    // leave n too large.
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
        if (i > 0)
            *this << ", ";
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));  // repr may run code that mutates
        repr(item.get());
    }
    *this << "]";
    return *this;
}

Ref Text::finish() {
    PyUnicodeWriter* w = w_;
    // Cleared before the call because Finish destroys the writer even when it fails; the
    // destructor must not discard it again. Nothing may be written afterwards.
    w_ = nullptr;
    return check(PyUnicodeWriter_Finish(w));
}

Ref describe_exception(PyObject* exc) {
    Ref type = check(PyType_GetName(Py_TYPE(exc)));
    Ref text = str_of(exc);
    if (PyUnicode_GET_LENGTH(text.get()) == 0)
        return type;
    return join(type, ": ", text);
}

std::string utf8_of(PyObject* obj, const char* errors) {
    Ref str = PyUnicode_Check(obj) ? Ref::borrow(obj) : str_of(obj);
    Ref bytes = check(PyUnicode_AsEncodedString(str.get(), "utf-8", errors));
    return {PyBytes_AS_STRING(bytes.get()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

}  // namespace frame
