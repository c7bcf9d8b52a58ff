// Owned object references: the one class through which every new reference
// inside a function is held, so that an early return cannot leak it.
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
    ~Ref() { Py_XDECREF(ptr_); }

    // A new reference to a borrowed object.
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

// Stores a new reference into an owned field and releases the old value only
// afterwards, because that release may run arbitrary code that reads the field.
inline void replace_field(PyObject*& field, PyObject* borrowed) noexcept {
    PyObject* old = field;
    Py_INCREF(borrowed);
    field = borrowed;
    Py_XDECREF(old);
}

// Puts None into a field and releases the old value: the collector's clear.
inline void clear_to_none(PyObject*& field) noexcept { replace_field(field, Py_None); }

}  // namespace tarnix::runtime
