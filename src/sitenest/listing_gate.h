// When list_profiles may describe its profiles with its own native steps instead of building
// a record for each through the module's names: only where nothing the records would run is
// anybody else's code, so that both give one result.
#pragma once

#include <Python.h>

namespace sitenest {

// The root a plain pathlib path whose methods, and the os and io functions behind them, are
// the standard library's own (Route::listing); and the module's names as it made them: its
// own Sitenest class, unchanged, its catalogue function, the json and os modules it bound
// with json's own loads, and the built-in round.
bool listing_may_be_native(PyObject* module, PyObject* root);

// Whether an audit hook is installed, asked without raising any event: the probe's argument
// is built only when there is a hook to hand it to, and building it fails, so that no hook
// is called.
bool audit_hooks_present();

}  // namespace sitenest
