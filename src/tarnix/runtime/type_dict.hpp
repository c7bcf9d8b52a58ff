// A type's own dictionary, and the lookup of a name along its __mro__ in
// the classes' own dictionaries, as attribute lookup on types does (with
// CPython's per-type lookup cache).
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// From 3.12 on, the built-in static types keep their dictionaries per
// interpreter and leave tp_dict null; PyType_GetDict finds them. Before
// that, tp_dict is the dictionary of every type. Null for a type that is
// not ready, with no exception set.
inline Ref type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref(PyType_GetDict(type));
#else
    return Ref::share(type->tp_dict);
#endif
}

// The value that the first class of type.__mro__ holds for `name` in its own
// dictionary (borrowed), or null, without an exception, when none does.
inline PyObject* lookup_in_mro(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// Writes a class attribute into a readied static type's dictionary, which
// attribute assignment on the class would refuse; -1 with an exception set.
inline int set_type_attribute(PyTypeObject* type, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace tarnix::runtime
