// Str keys handled without running code: telling that a dict holds none of
// some names, and making a key from a prefix and an address.
//
// Looking a str up in a dict compares it with every key of the same hash,
// and a key that is no exact str may run its own __eq__ there. Where the
// dict's keys are all exact strs, none can; then one pass over a small
// dict's keys answers what the lookups would, comparing as the dict does.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <iterator>

#include "../ref.hpp"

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

// prefix + str(address) for an exact ASCII str `prefix`, written directly
// rather than through an int and its str; an empty Ref when memory runs out.
inline Ref ascii_and_address(PyObject* prefix, std::uintptr_t address) {
    char digits[24];
    char* start = std::end(digits);
    for (; address || start == std::end(digits); address /= 10) *--start = static_cast<char>('0' + address % 10);
    const Py_ssize_t prefix_length = PyUnicode_GET_LENGTH(prefix);
    const Py_ssize_t digit_count = std::end(digits) - start;
    Ref key(PyUnicode_New(prefix_length + digit_count, 127));
    if (!key) return key;
    char* text = static_cast<char*>(PyUnicode_DATA(key.borrow()));
    std::memcpy(text, PyUnicode_DATA(prefix), static_cast<std::size_t>(prefix_length));
    std::memcpy(text + prefix_length, start, static_cast<std::size_t>(digit_count));
    return key;
}

}  // namespace tarnix::runtime
