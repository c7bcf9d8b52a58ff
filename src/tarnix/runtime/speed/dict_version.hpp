// Version stamps of dictionaries, for memos of lookups: while a tracked
// dict's stamp stays the same, the dict has not changed (nor been freed), so
// an earlier lookup in it would give the same result again.
//
// Up to 3.11 the stamp is the dict's own version tag, which CPython makes
// unique among all dicts ever created and moves on every change. The tag is
// deprecated from 3.12 on (and gone in 3.14), so there a dict watcher stands
// in for it: tracking a dict watches it, and every event of any watched dict
// (a change, a clear, a copy into it, its deallocation) moves one counter,
// which is then the stamp of every tracked dict. A change to one tracked dict
// thus also invalidates memos of the others, which costs a lookup, never a
// wrong answer.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnix::runtime {

#if PY_VERSION_HEX >= 0x030C0000

namespace dict_watch {
inline uint64_t changes = 1;  // the stamp; moved by every event of a watched dict
inline int watcher = -1;      // -1 before the first use; -2 when none could be had

inline int count_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++changes;
    return 0;
}
}  // namespace dict_watch

// Starts tracking `dict` (a dict or a subclass) and returns its stamp now;
// 0 when it cannot be tracked, and the caller must not memo then. Called
// with no exception set, and leaves none.
inline uint64_t dict_version_track(PyObject* dict) {
    if (dict_watch::watcher == -1) {
        // An interpreter has a few watcher slots; when they are all taken,
        // memos are simply off.
        dict_watch::watcher = PyDict_AddWatcher(dict_watch::count_event);
        if (dict_watch::watcher < 0) {
            PyErr_Clear();
            dict_watch::watcher = -2;
        }
    }
    if (dict_watch::watcher < 0) return 0;
    if (PyDict_Watch(dict_watch::watcher, dict) < 0) {
        PyErr_Clear();
        return 0;
    }
    return dict_watch::changes;
}

// The stamp of a dict that was tracked before.
inline uint64_t dict_version(PyObject* /*dict*/) { return dict_watch::changes; }

#else

inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

inline uint64_t dict_version_track(PyObject* dict) { return dict_version(dict); }

#endif

}  // namespace tarnix::runtime
