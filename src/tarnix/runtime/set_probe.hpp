// A set membership test that can often answer "absent" without a lookup.
//
// CPython's set is an open-addressing table whose probe sequence for a key
// starts at the slot `hash & mask`. An insertion fills the first free slot
// along that sequence, and a removal leaves a dummy, never an empty slot; only
// a resize empties slots, and it re-inserts every key. So when the first slot
// of a key's sequence is empty, the key is not in the set. That holds for the
// set of CPython 3.9 to 3.13 alike; any other case goes to the real lookup.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

// True only when `name`, an exact str, is certainly not in `set`, an exact
// set; false means "ask the set". Runs no code and sets no exception.
inline bool set_surely_lacks(PyObject* set, PyObject* name) {
    if (!Py_IS_TYPE(set, &PySet_Type) || !PyUnicode_CheckExact(name)) return false;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1) return false;  // not computed yet: the lookup will
    auto* table = reinterpret_cast<PySetObject*>(set);
    return table->table[static_cast<size_t>(hash) & static_cast<size_t>(table->mask)].key == nullptr;
}

}  // namespace tarnix::runtime
