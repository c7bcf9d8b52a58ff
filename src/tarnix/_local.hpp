// What other compiled modules share with tarnix._local: the instance records
// of `local` and `_localimpl`, the shape of the C-level method table, and the
// binding to the greenlet library's C interface.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

// greenlet's header declares a per-file table pointer of its own, which this
// module does not use: the binding below keeps one process-wide table.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "greenlet.h"
#pragma GCC diagnostic pop

#include "runtime/capi.hpp"
#include "runtime/ref.hpp"
#include "runtime/speed/switch_stamp.hpp"
#include "runtime/traceback.hpp"

namespace tarnix::_local {

inline constexpr const char* kSourceFile = "src/tarnix/local.cpp";
inline constexpr const char* kDeclarationsFile = "src/tarnix/_local.hpp";

struct local_object;

// The C-level method table of `local`; every instance points at it.
struct local_vtable {
    PyObject* (*__copy__)(local_object* self, int skip_dispatch);
};

// Instance record of `local`. The seven fields own their references and hold
// None, never null, while the object is alive.
struct local_object {
    PyObject_HEAD
    local_vtable* vtab;
    PyObject* _local__impl;
    PyObject* _local_type_get_descriptors;
    PyObject* _local_type_set_or_del_descriptors;
    PyObject* _local_type_del_descriptors;
    PyObject* _local_type_set_descriptors;
    PyObject* _local_type_vars;
    PyObject* _local_type;
};

// Instance record of `_localimpl`, the registry of one local object's
// per-greenlet dictionaries. The fields after `weakreflist` are private to
// this module: a memo of the last lookup in `dicts`, held without references.
struct localimpl_object {
    PyObject_HEAD
    PyObject* key;
    PyObject* dicts;
    PyObject* localargs;
    PyObject* localkwargs;
    PyObject* localtypeid;
    PyObject* weakreflist;
    bool dicts_tracked;                // dicts has a version stamp: a memo may be taken of it
    PyObject* last_dicts;              // the dicts object of the memo
    uint64_t last_version;             // its version stamp then; 0 for no memo
    PyObject* last_greenlet;           // compared by address only
    runtime::SwitchStamp last_switch;  // when last_greenlet was last seen running
    PyObject* last_entry;              // what dicts[id(last_greenlet)] gave
};

// ---- the C-level interface -------------------------------------------------
// `tarnix._local.__pyx_capi__` maps each name below to a capsule holding the
// address of the function or variable; the capsule's name is the signature
// string, which an importer must give exactly to open it.

namespace capi {

inline constexpr const char* kIntVariable = "int";
inline constexpr const char* kObjectVariable = "PyObject *";

inline constexpr const char* kInit = "void (void)";
inline constexpr const char* kLocalimplCreateDict =
    "PyObject *(struct __pyx_obj_6tarnix_6_local__localimpl *, PyGreenlet *, PyObject *)";
inline constexpr const char* kLocalGetDict = "PyObject *(struct __pyx_obj_6tarnix_6_local_local *)";
inline constexpr const char* kLocalCopyDictFrom =
    "PyObject *(struct __pyx_obj_6tarnix_6_local_local *, struct __pyx_obj_6tarnix_6_local__localimpl *, PyObject *)";
inline constexpr const char* kLocalFindDescriptors = "PyObject *(struct __pyx_obj_6tarnix_6_local_local *)";
inline constexpr const char* kAllLocalDictsForGreenlet = "PyObject *(PyGreenlet *, int __pyx_skip_dispatch)";

using init_fn = void (*)();
using localimpl_create_dict_fn = PyObject* (*)(localimpl_object*, PyGreenlet*, PyObject*);
using local_get_dict_fn = PyObject* (*)(local_object*);
using local_copy_dict_from_fn = PyObject* (*)(local_object*, localimpl_object*, PyObject*);
using local_find_descriptors_fn = PyObject* (*)(local_object*);
using all_local_dicts_for_greenlet_fn = PyObject* (*)(PyGreenlet*, int);

}  // namespace capi

// ---- greenlet binding ------------------------------------------------------

// The binding's state has internal linkage: every compiled module that
// includes this header binds greenlet for itself, and none can share (or be
// merged with) another's by name. A sibling reads this module's values
// through the C-level interface instead.
namespace {

// Set once the greenlet interface table is bound; never reset.
inline int _greenlet_imported = 0;
// The library's table of entry points, owned by the greenlet library.
inline void** greenlet_api = nullptr;
// The greenlet type, for argument checks only.
inline PyTypeObject* greenlet_type = nullptr;

inline constexpr runtime::Site kGetcurrentSite{"tarnix._local.getcurrent", kDeclarationsFile, 27};
inline constexpr runtime::Site kGreenletTypeImportSite{"init tarnix._local", kDeclarationsFile, 17};

// Binds the interface table once. A failed capsule import leaves the flag at
// 0 and its exception set, so the caller can tell and a later call retries.
inline void _init() {
    if (_greenlet_imported) return;
    void** api = static_cast<void**>(PyCapsule_Import("greenlet._C_API", 0));
    if (!api) return;
    greenlet_api = api;
    _greenlet_imported = 1;
}

// The greenlet running in the calling thread: a new reference, or null with
// the library's exception set. One indirect call, nothing else on success.
inline PyObject* getcurrent() {
    using current_fn = PyGreenlet* (*)(void);
    PyObject* current =
        reinterpret_cast<PyObject*>(reinterpret_cast<current_fn>(greenlet_api[PyGreenlet_GetCurrent_NUM])());
    if (!current) runtime::add_traceback(kGetcurrentSite);
    return current;
}

// greenlet(run) with the current greenlet as parent, and its switch() with
// no arguments: new references, or null with the library's exception set.
inline PyObject* new_greenlet(PyObject* run) {
    using new_fn = PyGreenlet* (*)(PyObject*, PyGreenlet*);
    return reinterpret_cast<PyObject*>(reinterpret_cast<new_fn>(greenlet_api[PyGreenlet_New_NUM])(run, nullptr));
}

inline PyObject* switch_greenlet(PyObject* greenlet) {
    using switch_fn = PyObject* (*)(PyGreenlet*, PyObject*, PyObject*);
    return reinterpret_cast<switch_fn>(greenlet_api[PyGreenlet_Switch_NUM])(reinterpret_cast<PyGreenlet*>(greenlet),
                                                                            nullptr, nullptr);
}

// Takes greenlet.greenlet as the greenlet type, checked against the size of
// the greenlet record this module was compiled with. The import's traceback
// entry (kGreenletTypeImportSite) is the caller's to add.
inline int import_greenlet_type() {
    PyTypeObject* type = runtime::import_type("greenlet", "greenlet", sizeof(PyGreenlet));
    if (!type) return -1;
    // A repeated import replaces the type; the old one is released after.
    runtime::Ref old(reinterpret_cast<PyObject*>(std::exchange(greenlet_type, type)));
    return 0;
}

}  // namespace

}  // namespace tarnix::_local
