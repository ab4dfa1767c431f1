// The gate of the native routes: the path's type, the methods a call on it would run, and
// the functions of the standard modules that those methods reach, compared with the
// originals. A replacement (a subclass override, a test double, a functools.wraps wrapper,
// a mock) lives elsewhere and sends the call down the Python route.
#include "native_route.h"

#include <initializer_list>

#include "frame/call.h"
#include "frame/error.h"
#include "names.h"

namespace sitenest {
namespace {
using frame::Ref;

Ref loaded_module(PyObject* name) {
    PyObject* m = PyImport_GetModule(name);  // sys.modules only: nothing is imported here
    if (m == nullptr && PyErr_Occurred())
        frame::raise_pending();
    return Ref::steal(m);
}

Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* out = nullptr;
    frame::check_status(PyObject_GetOptionalAttr(obj, name, &out));
    return Ref::steal(out);
}

// A plain function defined in the module whose namespace is `globals`, under `qualname`.
bool is_original(PyObject* fn, PyObject* globals, const char* qualname) {
    if (fn == nullptr || !PyFunction_Check(fn) || PyFunction_GetGlobals(fn) != globals)
        return false;
    Ref q = optional_attr(fn, n::qualname);
    return q && PyUnicode_Check(q.get()) && PyUnicode_EqualToUTF8(q.get(), qualname);
}

// path.<name> as a call would find it: pathlib's function `qualname` bound to `path`. An
// override in a subclass or in the instance's own dictionary gives something else.
bool own_method(PyObject* path, PyObject* name, PyObject* globals, const char* qualname) {
    Ref bound = optional_attr(path, name);
    return bound && PyMethod_Check(bound.get()) && PyMethod_GET_SELF(bound.get()) == path &&
           is_original(PyMethod_GET_FUNCTION(bound.get()), globals, qualname);
}

bool same_attr(PyObject* a, PyObject* b, PyObject* name) {
    Ref x = optional_attr(a, name);
    Ref y = optional_attr(b, name);
    return x && x.get() == y.get();
}

struct Method {
    PyObject* name;
    const char* qualname;
};

bool own_methods(PyObject* path, PyObject* globals, std::initializer_list<Method> methods) {
    for (const Method& m : methods)
        if (!own_method(path, m.name, globals, m.qualname))
            return false;
    return true;
}

// The os functions behind rglob, is_file and stat, as pathlib reaches them.
bool walk_functions_original(PyObject* pathlib_globals) {
    Ref os = frame::dict_get(pathlib_globals, n::os);
    Ref posix = loaded_module(n::posix);
    Ref genericpath = loaded_module(n::genericpath);
    if (!os || !posix || !genericpath || !PyModule_Check(genericpath.get()))
        return false;
    if (!same_attr(os.get(), posix.get(), n::stat) || !same_attr(os.get(), posix.get(), n::scandir))
        return false;
    Ref os_path = optional_attr(os.get(), n::path);
    Ref isfile = os_path ? optional_attr(os_path.get(), n::isfile) : Ref();
    return is_original(isfile.get(), PyModule_GetDict(genericpath.get()), "isfile");
}

// The further os functions behind exists, is_dir and resolve, as pathlib reaches them.
bool listing_functions_original(PyObject* pathlib_globals) {
    Ref os = frame::dict_get(pathlib_globals, n::os);
    Ref posix = loaded_module(n::posix);
    Ref genericpath = loaded_module(n::genericpath);
    Ref posixpath = loaded_module(n::posixpath);
    if (!os || !posix || !genericpath || !posixpath || !PyModule_Check(genericpath.get()) ||
        !PyModule_Check(posixpath.get()))
        return false;
    for (PyObject* name : {n::lstat.get(), n::readlink.get(), n::getcwd.get()})
        if (!same_attr(os.get(), posix.get(), name))
            return false;
    Ref os_path = optional_attr(os.get(), n::path);
    if (!os_path)
        return false;
    Ref exists = optional_attr(os_path.get(), n::exists);
    Ref isdir = optional_attr(os_path.get(), n::isdir);
    Ref realpath = optional_attr(os_path.get(), n::realpath);
    PyObject* generic = PyModule_GetDict(genericpath.get());
    return is_original(exists.get(), generic, "exists") &&
           is_original(isdir.get(), generic, "isdir") &&
           is_original(realpath.get(), PyModule_GetDict(posixpath.get()), "realpath");
}

// The property `name` of the path's class, pathlib's own.
bool own_property(PyObject* path, PyObject* name, PyObject* globals, const char* qualname) {
    Ref prop = optional_attr(reinterpret_cast<PyObject*>(Py_TYPE(path)), name);
    if (!prop || !PyObject_TypeCheck(prop.get(), &PyProperty_Type))
        return false;
    Ref getter = optional_attr(prop.get(), n::fget);
    return is_original(getter.get(), globals, qualname);
}

// The io functions behind write_text and open, as pathlib reaches them.
bool write_functions_original(PyObject* pathlib_globals) {
    Ref io = frame::dict_get(pathlib_globals, n::io);
    Ref io_impl = loaded_module(n::io_impl);
    return io && io_impl && same_attr(io.get(), io_impl.get(), n::open) &&
           same_attr(io.get(), io_impl.get(), n::text_encoding);
}

bool is_instance_of(PyObject* obj, PyObject* globals, PyObject* class_name) {
    Ref cls = frame::dict_get(globals, class_name);
    return cls && PyType_Check(cls.get()) &&
           PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls.get()));
}

Ref pathlib_globals() {
    Ref pathlib = loaded_module(n::pathlib);
    if (!pathlib || !PyModule_Check(pathlib.get()))
        return {};
    return Ref::borrow(PyModule_GetDict(pathlib.get()));
}

}  // namespace

bool is_pathlib_path(PyObject* path) {
    Ref globals = pathlib_globals();
    return globals && is_instance_of(path, globals.get(), n::Path);
}

bool native_route_applies(PyObject* path, Route route) {
    const Ref pathlib = pathlib_globals();
    if (!pathlib)
        return false;
    PyObject* globals = pathlib.get();  // pathlib's functions are defined there
    switch (route) {
        case Route::size_walk: {
            Ref posix_path = frame::dict_get(globals, n::PosixPath);
            if (!posix_path || reinterpret_cast<PyObject*>(Py_TYPE(path)) != posix_path.get())
                return false;
            return own_methods(path, globals,
                               {{n::rglob, "Path.rglob"},
                                {n::glob, "Path.glob"},
                                {n::is_file, "Path.is_file"},
                                {n::stat, "Path.stat"}}) &&
                   walk_functions_original(globals);
        }
        case Route::listing: {
            return native_route_applies(path, Route::size_walk) &&
                   own_methods(path, globals,
                               {{n::exists, "Path.exists"},
                                {n::iterdir, "Path.iterdir"},
                                {n::is_dir, "Path.is_dir"},
                                {n::resolve, "Path.resolve"},
                                {n::read_text, "Path.read_text"},
                                {n::open, "Path.open"},
                                {n::is_relative_to, "PurePath.is_relative_to"},
                                {n::truediv, "PurePath.__truediv__"},
                                {n::with_segments, "PurePath.with_segments"},
                                {n::init, "PurePath.__init__"},
                                {n::fspath_method, "PurePath.__fspath__"},
                                {n::str_method, "PurePath.__str__"},
                                {n::eq, "PurePath.__eq__"},
                                {n::lt, "PurePath.__lt__"}}) &&
                   own_property(path, n::name, globals, "PurePath.name") &&
                   own_property(path, n::parents, globals, "PurePath.parents") &&
                   listing_functions_original(globals) && write_functions_original(globals);
        }
        case Route::write_text: {
            if (!is_instance_of(path, globals, n::Path))
                return false;
            return own_methods(path, globals,
                               {{n::write_text, "Path.write_text"}, {n::open, "Path.open"}}) &&
                   write_functions_original(globals);
        }
    }
    return false;
}

}  // namespace sitenest
