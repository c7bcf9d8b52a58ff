// Telling, without running any code, that a dict holds none of some names.
//
// Looking a str up in a dict compares it with every key of the same hash,
// and a key that is no exact str may run its own __eq__ there. Where the
// dict's keys are all exact strs, none can; then one pass over a small
// dict's keys answers what the lookups would, comparing as the dict does.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

// Whether two exact strs are equal, as a dict compares them: the same
// object, or the same hash (which a str keeps once made) and text.
inline bool str_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

// Whether `dict`, an exact dict, holds at most `most` keys, all exact strs
// and none equal to `first` or `second` (exact strs): then searching it for
// either runs no code and finds nothing.
inline bool holds_only_strs_other_than(PyObject* dict, PyObject* first, PyObject* second, Py_ssize_t most) {
    if (PyDict_GET_SIZE(dict) > most) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || str_equal(key, first) || str_equal(key, second)) return false;
    }
    return true;
}

}  // namespace tarnix::runtime
