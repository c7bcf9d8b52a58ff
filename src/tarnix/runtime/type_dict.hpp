// A type's own dictionary.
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

}  // namespace tarnix::runtime
