// Dicts that give their table back after a burst.
//
// A dict keyed by greenlet ids grows with the greenlets that use it at once
// and, as any dict, keeps its table when entries go: after a burst of
// greenlets it would hold the burst's table for as long as it lives. So when
// pops have left it sparse, it is rebuilt in place: the same object with the
// same items in the same order, in a table sized for them. A pop that leaves
// a power of two of entries (0 included) does so when the dict held at least
// 32 times as many, and 1024 or more, at some pop since its last rebuild: the
// first rebuild after a burst then costs one pass over the burst's table and
// a copy of a few of its entries. The rebuilds that follow it, of ever
// smaller tables, need only 4 times as many, so that the table ends about as
// small as its entries. Nothing is rebuilt while the number of entries stays
// about the same, nor for a table that never grew large, which would cost
// more than it saves.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dict_version.hpp"
#include "../ref.hpp"

namespace tarnix::runtime {

// The tables of two dicts, exchanged: each object then holds what the other
// held, and keeps its version tag, which from 3.12 on also carries the
// watchers of that object. Neither table may be split. Allocates nothing
// and runs no code.
inline void exchange_tables(PyObject* first, PyObject* second) {
    auto* a = reinterpret_cast<PyDictObject*>(first);
    auto* b = reinterpret_cast<PyDictObject*>(second);
    std::swap(a->ma_used, b->ma_used);
    std::swap(a->ma_keys, b->ma_keys);
    std::swap(a->ma_values, b->ma_values);
}

// Gives `dict` the table of a compact copy of itself: the same object, the
// same items in the same order, in a table sized for them. Only for int
// keys, whose comparisons run no code while the copy is made. The copy is
// complete before anything of `dict` changes, and the exchange cannot fail,
// so a copy that cannot be made (memory is short) leaves the dict exactly as
// it was. Its version tag stays as it is, since its items do. The copy then
// frees the old table, whose keys and values the new one holds too: nothing
// else is freed. Leaves no exception set.
inline void rebuild_in_place(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key)) return;
    }
    const uint64_t version = dict_version(dict);
    Ref copy(PyDict_Copy(dict));
    if (!copy) {
        PyErr_Clear();
        return;
    }
    // Up to 3.11 the copy's allocation may collect, and a finalizer may
    // change the dict after its items were copied. A split table belongs to
    // the instances of a class; neither dict has one.
    auto* own = reinterpret_cast<PyDictObject*>(dict);
    auto* made = reinterpret_cast<PyDictObject*>(copy.borrow());
    if (dict_version(dict) != version || own->ma_values || made->ma_values) return;
    exchange_tables(dict, copy.borrow());
}

// What the pops from one dict have seen since its last rebuild. Each dict
// keeps its own, in its record, so that any number of dicts shrinking at
// once are each rebuilt. All zero, as a new record's allocation leaves it,
// is the history of a dict never popped.
struct PopHistory {
    Py_ssize_t high;  // the most entries seen at a pop since the last rebuild
    bool shrinking;   // rebuilt from a large table, and not grown since

    // After a pop that took `dict` from `before` entries to what it holds
    // now: rebuilds it when that has left it sparse.
    void popped(PyObject* dict, Py_ssize_t before) {
        if (before > high) *this = {before, false};
        const Py_ssize_t after = PyDict_GET_SIZE(dict);
        const bool large = high >= 1024;
        if ((after & (after - 1)) == 0 && (large || shrinking) &&
            high >= (large ? 32 : 4) * std::max<Py_ssize_t>(after, 1)) {
            *this = {after, true};
            rebuild_in_place(dict);
        }
    }
};

}  // namespace tarnix::runtime
