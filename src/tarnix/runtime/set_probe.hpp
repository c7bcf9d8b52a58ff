// A set membership test that can often answer without a lookup.
//
// CPython's set is an open-addressing table whose probe sequence for a key
// starts at the slot `hash & mask`. An insertion fills the first free slot
// along that sequence, and a removal leaves a dummy, never an empty slot; only
// a resize empties slots, and it re-inserts every key. So when the first slot
// of a key's sequence is empty, the key is not in the set. And a slot that
// holds the very key object, wherever it lies, says that the key is in the
// set. Both hold for the set of CPython 3.9 to 3.15 alike, whose table and
// probing are the same; a free-threaded build keeps that table too, and the
// module reads it only while the interpreter lock is on. Any other case
// goes to the real lookup.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

enum class Membership { absent, present, ask };

// What the first slot of `name`'s probe sequence in `set` tells, for an
// exact str `name` and an exact set; `ask` means "ask the set". Runs no code
// and sets no exception.
inline Membership set_first_probe(PyObject* set, PyObject* name) {
    if (!Py_IS_TYPE(set, &PySet_Type) || !PyUnicode_CheckExact(name)) return Membership::ask;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1) return Membership::ask;  // not computed yet: the lookup will
    auto* table = reinterpret_cast<PySetObject*>(set);
    PyObject* key = table->table[static_cast<size_t>(hash) & static_cast<size_t>(table->mask)].key;
    if (!key) return Membership::absent;
    return key == name ? Membership::present : Membership::ask;
}

}  // namespace tarnix::runtime
