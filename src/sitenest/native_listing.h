// list_profiles on its native route: the root listed once, each profile's directory walked
// on the listing's walkers, which take with its total what the record needs (whether it
// holds data, whether "cookies.json" exists, the bytes of "config.json"), and the calling
// thread only decoding the settings and building each profile's dictionary, overlapped with
// the walk. A profile whose record the walk cannot answer for takes the record's own steps
// at its turn, as does every one after host code ran where the listing no longer may.
#pragma once

#include <Python.h>

#include "frame/ref.h"
#include "listing_walks.h"

namespace sitenest {

// The listing of the profiles under `root` for the manager whose module is `module`, or an
// empty Ref, before anything happened, where the native route does not apply.
frame::Ref native_listing(PyObject* module, ListingWalks& listing, PyObject* root);

}  // namespace sitenest
