// dict.pop(key, None), for a dict whose type does not override pop.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// What `dictionary.pop(key, None)` returns, without looking the method up
// and binding it: the removed value, or None when the key is absent. The
// private entry point of 3.12 and before became public, in another form, in
// 3.13, and the private one is deprecated from 3.14 on.
inline Ref dict_pop_or_none(PyObject* dictionary, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* removed = nullptr;
    if (PyDict_Pop(dictionary, key, &removed) < 0) return Ref();
    return removed ? Ref(removed) : Ref::share(Py_None);
#else
    return Ref(_PyDict_Pop(dictionary, key, Py_None));
#endif
}

}  // namespace tarnix::runtime
