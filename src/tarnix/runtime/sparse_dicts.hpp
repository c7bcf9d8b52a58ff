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

#include "ref.hpp"

namespace tarnix::runtime {

// dict.clear() and dict.update(a copy of it). Only for int keys, whose
// comparisons run no code, so nothing can see the dict in between; the copy
// holds every item meanwhile, so no value is freed. Gives up, leaving the
// dict as it is, when the copy cannot be made. Runs no code and leaves no
// exception set.
inline void rebuild_in_place(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key)) return;
    }
    Ref copy(PyDict_Copy(dict));
    if (!copy) {
        PyErr_Clear();
        return;
    }
    PyDict_Clear(dict);
    if (PyDict_Update(dict, copy.borrow()) == 0) return;
    // The one allocation of the update failed, just after the old table was
    // freed: the items go back one at a time, as far as memory allows.
    PyErr_Clear();
    pos = 0;
    while (PyDict_Next(copy.borrow(), &pos, &key, &value)) {
        if (PyDict_SetItem(dict, key, value) < 0) PyErr_Clear();
    }
}

// What the pops from each dict have seen since its last rebuild, for a few
// dicts at once (one slot per address, shared when two collide, which only
// starts that slot's history afresh).
class PopHistories {
public:
    // After a pop that took `dict` from `before` entries to what it holds
    // now: rebuilds it when that has left it sparse.
    void popped(PyObject* dict, Py_ssize_t before) {
        History& history = histories_[(reinterpret_cast<uintptr_t>(dict) >> 4) % kSlots];
        if (history.dict != dict || before > history.high) history = {dict, before, false};
        const Py_ssize_t after = PyDict_GET_SIZE(dict);
        const bool large = history.high >= 1024;
        if ((after & (after - 1)) == 0 && (large || history.shrinking) &&
            history.high >= (large ? 32 : 4) * std::max<Py_ssize_t>(after, 1)) {
            history = {dict, after, true};
            rebuild_in_place(dict);
        }
    }

private:
    struct History {
        const PyObject* dict = nullptr;  // compared by address; another dict there starts afresh
        Py_ssize_t high = 0;             // the most entries seen at a pop since the last rebuild
        bool shrinking = false;          // rebuilt from a large table, and not grown since
    };
    static constexpr std::size_t kSlots = 64;
    History histories_[kSlots];
};

}  // namespace tarnix::runtime
