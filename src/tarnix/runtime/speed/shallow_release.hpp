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

#include <cstddef>
#include <iterator>

#include "../fields.hpp"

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

// Whether two fields of `self` hold the same object. A count that two of
// them make up says nothing of anyone else holding it: the first release
// leaves the second to free it.
[[gnu::always_inline]] inline bool holds_one_object_twice(PyObject* self, const Field* fields, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (field_of(self, fields[i]) == field_of(self, fields[j])) return true;
        }
    }
    return false;
}

// Whether the first `quiet` of a record's `count` fields release quietly,
// none of the record's fields holding what another holds.
[[gnu::always_inline]] inline bool first_fields_release_quietly(PyObject* self, const Field* fields, std::size_t count,
                                                                std::size_t quiet) {
    if (holds_one_object_twice(self, fields, count)) return false;
    for (std::size_t i = 0; i < quiet; ++i) {
        if (!releases_quietly(field_of(self, fields[i]))) return false;
    }
    return true;
}

// A record type that, as the last field of another record, goes no deeper
// when it is freed if each of its own fields releases quietly.
struct QuietRecord {
    PyTypeObject* type;
    const Field* fields;
    std::size_t count;
};
inline constexpr QuietRecord kNoQuietRecord{nullptr, nullptr, 0};

// Whether a record's fields can be released outside the trashcan, as said
// above; the last field may also be a dying `tail` record whose own fields
// all release quietly: freeing it goes no deeper. A record that holds one
// object in two fields (a cleared one holds None in all) takes the trashcan.
template <auto& fields, const QuietRecord& tail = kNoQuietRecord>
[[gnu::always_inline]] inline bool release_is_shallow(PyObject* self) {
    if constexpr (!kShallowReleaseOn) return false;
    constexpr std::size_t last = std::size(fields) - 1;
    if (!first_fields_release_quietly(self, fields, std::size(fields), last)) return false;
    PyObject* field = field_of(self, fields[last]);
    if (Py_REFCNT(field) > 1) return true;
    if (tail.type && Py_IS_TYPE(field, tail.type)) {
        return first_fields_release_quietly(field, tail.fields, tail.count, tail.count);
    }
    return releases_last_shallowly(field);
}

}  // namespace tarnix::runtime
