// Owned object references.
//
// Ownership is spelled in the types, so that a reader of a signature knows
// who releases what:
// - a function that hands out a new reference returns `Ref` (or, at the C API
//   boundary of a slot, a raw pointer made with `release()`);
// - a parameter that takes ownership is a `Ref` taken by value: the caller
//   writes `std::move(x)` or passes a fresh `Ref(...)`;
// - a raw `PyObject*` parameter always borrows.
// Inside a function every new reference is held by a `Ref`, so an early
// return cannot leak it. `Ref::share(x)` makes an owned reference from a
// borrowed one and `new_ref(x)` the raw new reference a slot returns; nothing
// outside this file and the slots that must counts references by hand.
#pragma once

#include <Python.h>

#include <utility>

namespace tarnix::runtime {

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (which may be null after a failed call).
    explicit Ref(PyObject* stolen) noexcept : ptr_(stolen) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = std::exchange(other.ptr_, nullptr);
            Py_XDECREF(old);
        }
        return *this;
    }
    // Always inlined: GCC otherwise keeps it out of line wherever the file's
    // inlining budget has run out, which put calls on the attribute paths.
    ~Ref() { Py_XDECREF(ptr_); }

    // An owned reference to a borrowed object (null stays null).
    static Ref share(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* borrow() const noexcept { return ptr_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, stolen);
        Py_XDECREF(old);
    }

private:
    PyObject* ptr_ = nullptr;
};

// A new reference to a borrowed object, for a slot to return.
inline PyObject* new_ref(PyObject* borrowed) noexcept {
    Py_INCREF(borrowed);
    return borrowed;
}

// Stores into an owned field and releases the old value only afterwards,
// because that release may run arbitrary code that reads the field.
inline void store_field(PyObject*& field, Ref value) noexcept {
    PyObject* old = field;
    field = value.release();
    Py_XDECREF(old);
}

// The same with a borrowed value, which the field then also owns.
inline void replace_field(PyObject*& field, PyObject* borrowed) noexcept { store_field(field, Ref::share(borrowed)); }

// Puts None into a field and releases the old value: the collector's clear.
inline void clear_to_none(PyObject*& field) noexcept { replace_field(field, Py_None); }

// store_field for a reference just made: -1, with the field unchanged,
// when the making failed and there is none.
inline int store_made(PyObject*& field, Ref value) noexcept {
    if (!value) return -1;
    store_field(field, std::move(value));
    return 0;
}

// What subscripting a container field that holds None raises: 0 when it
// holds something else.
inline int none_guard_subscript(PyObject* container) {
    if (container != Py_None) return 0;
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return -1;
}

// Empties a field for good: deallocation, after which nothing reads it.
inline void release_field(PyObject*& field) noexcept { store_field(field, Ref()); }

}  // namespace tarnix::runtime
