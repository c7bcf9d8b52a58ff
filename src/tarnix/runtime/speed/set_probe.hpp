// A set membership test that can often answer without a lookup.
//
// CPython's set is an open-addressing table. The probe sequence for a key
// starts at the slot `hash & mask` and, when the nine slots after it lie
// within the table, goes on through them in order before it jumps
// elsewhere. An insertion fills the first free slot along that sequence,
// and a removal leaves a dummy, never an empty slot; only a resize empties
// slots, and it re-inserts every key. So an empty slot met along that stretch
// of the sequence, before any slot whose key could equal the name, says that
// the name is not in the set. And a slot that holds the very name object,
// wherever it lies, says that it is. Both hold for the set of CPython 3.9 to
// 3.15 alike, whose table and probing are the same; a free-threaded build
// keeps that table too, and the module reads it only while the interpreter
// lock is on. Any other case goes to the real lookup.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnix::runtime {

enum class Membership { absent, present, ask };

// The slots that CPython's set lookup visits one after another from a
// key's first slot, when they fit before the table's end.
constexpr size_t kSetLinearProbes = 9;

// What the slots from the start of `name`'s probe sequence in `set` tell,
// for an exact str `name` and an exact set; `ask` means "ask the set". Runs
// no code and sets no exception.
inline Membership set_linear_probe(PyObject* set, PyObject* name) {
    if (!Py_IS_TYPE(set, &PySet_Type) || !PyUnicode_CheckExact(name)) return Membership::ask;
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1) return Membership::ask;  // not computed yet: the lookup will
    auto* table = reinterpret_cast<PySetObject*>(set);
    const auto mask = static_cast<size_t>(table->mask);
    const size_t first = static_cast<size_t>(hash) & mask;
    // The first slot settles most names; the rest of the stretch is read
    // only when it holds another name.
    const setentry* entry = &table->table[first];
    if (!entry->key) return Membership::absent;
    if (entry->key == name) return Membership::present;
    // Another str of the same hash may equal the name: only the set
    // compares them. A dummy's hash is -1, which no str has.
    if (entry->hash == hash || first + kSetLinearProbes > mask) return Membership::ask;
    for (const setentry* last = entry + kSetLinearProbes; entry != last;) {
        ++entry;
        if (!entry->key) return Membership::absent;
        if (entry->key == name) return Membership::present;
        if (entry->hash == hash) return Membership::ask;
    }
    return Membership::ask;
}

}  // namespace tarnix::runtime
