// Dict lookups and stores of a key whose hash the caller already knows.
//
// A greenlet's id is an exact int equal to its address, and an int below the
// hash modulus is its own hash: a lookup given that hash finds what it would
// find by working the hash out from the int's digits, without the work. The
// key's own comparison still runs, so any key object may be given.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnix::runtime {

// Whether an int equal to `address` is its own hash.
inline bool address_is_own_hash(std::uintptr_t address) { return address < _PyHASH_MODULUS; }

// dict.get(key), borrowed, for a key whose hash is `hash`: null without an
// exception when there is no such key, null with one when the comparison
// raised.
inline PyObject* dict_get_known_hash(PyObject* dict, PyObject* key, Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

// The store that takes the hash is public up to 3.12 only; later versions
// take the plain store, which hashes the key itself.
#if PY_VERSION_HEX < 0x030D0000
inline constexpr bool kStoreByKnownHash = true;
inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}
#else
inline constexpr bool kStoreByKnownHash = false;
inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t) {
    return PyDict_SetItem(dict, key, value);
}
#endif

}  // namespace tarnix::runtime
