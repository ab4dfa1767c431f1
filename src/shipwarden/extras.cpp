// The dispatch of the cycle's opt-in parts; each part lives in a file of its own.
#include "extras.h"

#include "frame/call.h"
#include "frame/error.h"
#include "names.h"
#include "selfheal.h"

namespace shipwarden {
namespace {
using frame::Ref;

std::string fs_bytes(PyObject* str) {
    Ref bytes = frame::check(PyUnicode_EncodeFSDefault(str));
    return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

}  // namespace

Extras::Extras(const Settings& settings, PyObject* repo, PyObject* branch, PyObject* interval)
    : settings_(settings), repo_(fs_bytes(repo)), branch_(fs_bytes(branch)), interval_(0) {
    int overflow = 0;
    interval_ = PyLong_AsLongLongAndOverflow(interval, &overflow);
    if (interval_ == -1 && PyErr_Occurred())
        frame::raise_pending();
}

void Extras::started(PyObject*, PyObject*) {}

// asyncio.sleep(interval), through the module's `asyncio` as it is bound now.
Ref Extras::wait(PyObject* g, PyObject* interval, WaitKind) {
    Ref asyncio = frame::global(g, n::asyncio);
    Ref sleep = frame::getattr(asyncio.get(), n::sleep);
    return frame::call(sleep.get(), interval);
}

void Extras::checking(PyObject*) {}
void Extras::up_to_date(PyObject*, PyObject*) {}

bool Extras::held_back(PyObject*, PyObject*, PyObject*) {
    return false;
}

bool Extras::verified(PyObject*, PyObject*, PyObject*, PyObject*) {
    return true;
}

void Extras::before_reset(PyObject* g) {
    if (settings_.self_heal)
        remove_stale_index_lock(g, repo_);
}
void Extras::updated(PyObject*, PyObject*, PyObject*, bool) {}
void Extras::failed(PyObject*, PyObject*) {}

}  // namespace shipwarden
