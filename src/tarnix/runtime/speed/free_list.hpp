// Freed objects of a small garbage-collected type, kept for reuse.
//
// CPython keeps freed tuples, frames and floats for the next allocation of
// their kind; a module's own small objects that are made and freed in the
// same numbers (one per greenlet and local object) gain the same way: an
// object taken from the list skips the allocator, the zeroing of its memory
// and the collector's count of new objects, and a freed one skips the
// allocator's free.
//
// Objects enter the list untracked by the collector and with every field
// released; they leave it as new objects of one reference, still untracked,
// for the caller to fill and track.
//
// Off where it would hide what a tool must see or break an assumption: in
// builds under AddressSanitizer, which must see every object freed so that a
// later use of it is reported, and in free-threaded builds, whose allocator
// and collector keep per-thread state about every object.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnix::runtime {

#if defined(__SANITIZE_ADDRESS__) || defined(Py_GIL_DISABLED)
inline constexpr bool kFreeListsOn = false;
#else
inline constexpr bool kFreeListsOn = true;
#endif

// For one static type, whose objects hold no reference to it.
template <std::size_t Capacity>
class FreeList {
public:
    // A kept object made a new object of `type` again, or null when there is
    // none (of that type). Its memory past the header is as it was freed.
    PyObject* take(PyTypeObject* type) noexcept {
        if (!kFreeListsOn || count_ == 0 || type != type_) return nullptr;
        return PyObject_Init(items_[--count_], type);
    }

    // Keeps `freed`, an object that is untracked and has released its
    // fields; false when the list is full, and the caller then frees it.
    bool keep(PyObject* freed) noexcept {
        if (!kFreeListsOn || count_ == Capacity || (count_ && Py_TYPE(freed) != type_)) return false;
        type_ = Py_TYPE(freed);
        items_[count_++] = freed;
        return true;
    }

private:
    PyObject* items_[Capacity];
    std::size_t count_ = 0;
    PyTypeObject* type_ = nullptr;
};

}  // namespace tarnix::runtime
