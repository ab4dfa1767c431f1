// Commit-id helpers.
#include "git/commit_id.h"

#include "frame/error.h"

namespace shipwarden {
using frame::Ref;

std::string head_text(PyObject* head) {
    if (!PyUnicode_Check(head))
        return {};
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(head, &size);
    // A str holding a lone surrogate has no UTF-8 form, so it ends in Python's pending error, not
    // in an empty text.
    if (s == nullptr)
        frame::raise_pending();
    return {s, static_cast<std::size_t>(size)};
}

bool is_commit_id(const std::string& text) {
    // The hex lengths of SHA-1 and SHA-256; an abbreviated id, such as the 8 characters of
    // short_id, is refused.
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

Ref short_id(PyObject* head) {
    return frame::check(PySequence_GetSlice(head, 0, 8));
}

Ref short_id(const std::string& head) {
    // Bytes that are not UTF-8 become U+FFFD, so even a malformed id can be logged.
    Ref text = frame::check(
        PyUnicode_DecodeUTF8(head.data(), static_cast<Py_ssize_t>(head.size()), "replace"));
    return short_id(text.get());
}

}  // namespace shipwarden
