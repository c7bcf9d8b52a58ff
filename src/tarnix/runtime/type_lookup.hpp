// Looking a name up along a type's __mro__ in the classes' own dictionaries,
// as attribute lookup on types does, with CPython's per-type lookup cache.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

// The value that the first class of type.__mro__ holds for `name` in its own
// dictionary (borrowed), or null, without an exception, when none does.
inline PyObject* lookup_in_mro(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

}  // namespace tarnix::runtime
