// Whether a record's fields can be released outside CPython's trashcan.
//
// A container's deallocation runs inside the trashcan so that a deep chain
// of containers, each freeing the next, is freed a level at a time instead
// of by one recursion per link, which would overflow the C stack. That
// costs a read of the thread state and, up to 3.11, two calls on every
// deallocation. The module's small records mostly die holding objects
// whose release can neither run code nor free a further container: such a
// release goes one level deep at most, and the trashcan would never have
// deferred any of it.
//
// A record may therefore skip the trashcan when every field but the last
// is released quietly (below), and the last is released quietly too or is
// an exact dict, whose own deallocation runs inside the trashcan. Only the
// last may run code (a dict's values may have finalizers): no field is left
// for that code to change, so each check still holds when its field goes.
// A count says that someone else holds a field only when the record holds
// it once: the caller sends a record that holds one object in two fields
// to the trashcan.
//
// Off in free-threaded builds, where another thread may change a count
// read here before the release.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

#if defined(Py_GIL_DISABLED)
inline constexpr bool kShallowReleaseOn = false;
#else
inline constexpr bool kShallowReleaseOn = true;
#endif

// Whether dropping one reference to `field` (never null) runs no code and
// frees, at most, the field itself: someone else holds it too, or it is a
// plain weak reference without a callback (whose deallocation only unlinks
// it from its referent's list), or an exact int or str. The count comes
// first, as the commonest answer.
[[gnu::always_inline]] inline bool releases_quietly(PyObject* field) {
    if (Py_REFCNT(field) > 1) return true;
    PyTypeObject* type = Py_TYPE(field);
    if (type == &_PyWeakref_RefType) return !reinterpret_cast<PyWeakReference*>(field)->wr_callback;
    return type == &PyLong_Type || type == &PyUnicode_Type;
}

// The last field's condition, as said above.
[[gnu::always_inline]] inline bool releases_last_shallowly(PyObject* field) {
    return PyDict_CheckExact(field) || releases_quietly(field);
}

}  // namespace tarnix::runtime
