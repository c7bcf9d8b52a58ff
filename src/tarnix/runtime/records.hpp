// The type slots of a native record whose object fields are listed in one
// table (fields.hpp): allocation, traverse, clear and deallocation, with
// freed objects kept for reuse (speed/free_list.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <iterator>

#include "fields.hpp"
#include "ref.hpp"
#include "speed/free_list.hpp"

namespace tarnix::runtime {

// Freed objects of one record type, kept for their next allocation: one
// list per field table, as each type has its own. Enough for the objects of
// a few hundred greenlets' first uses.
inline constexpr std::size_t kKeptFreed = 1024;
template <auto& fields>
inline FreeList<kKeptFreed> freed_objects;

// The end of a deallocation: the object, untracked and with its fields
// released, is kept for reuse or freed.
template <auto& fields>
void keep_or_free(PyObject* self) {
    if (!freed_objects<fields>.keep(self)) Py_TYPE(self)->tp_free(self);
}

// Every container type frees its fields inside CPython's trashcan, which
// defers the deallocation of deeply nested objects instead of recursing
// until the C stack overflows, unless `is_shallow` says that nothing the
// record holds can nest (speed/shallow_release.hpp). Nothing may return
// between the trashcan's two macros. A record may have a step of its own
// to take first (`before_release`), which runs again when the trashcan
// defers the rest. The trashcan acts only where the type's tp_dealloc is
// this very instantiation, so the type must name it.
template <auto& fields, void (*before_release)(PyObject*) = nullptr, bool (*is_shallow)(PyObject*) = nullptr>
void dealloc_with_fields(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if constexpr (before_release != nullptr) before_release(self);
    if constexpr (is_shallow != nullptr) {
        if (is_shallow(self)) {
            fields_release(self, fields);
            keep_or_free<fields>(self);
            return;
        }
    }
    // In parentheses, so that the template's comma does not split the macro's arguments.
    Py_TRASHCAN_BEGIN(self, (dealloc_with_fields<fields, before_release, is_shallow>))
    fields_release(self, fields);
    keep_or_free<fields>(self);
    Py_TRASHCAN_END
}

template <auto& fields>
int traverse_fields(PyObject* self, visitproc visit, void* arg) {
    return fields_traverse(self, fields, visit, arg);
}

template <auto& fields>
int clear_fields(PyObject* self) {
    fields_clear(self, fields);
    return 0;
}

// A new object whose fields hold `values` (borrowed) in table order: what
// allocation and the stores of a constructor give, made directly. Every
// member after the header is a field, so none is left unset.
template <auto& fields, typename... Values>
Ref make_with_fields(PyTypeObject* type, Values... values) {
    static_assert(sizeof...(Values) == std::size(fields));
    PyObject* self = freed_objects<fields>.take(type);
    if (!self && !(self = reinterpret_cast<PyObject*>(_PyObject_GC_New(type)))) return Ref();
    PyObject* const items[] = {values...};
    for (std::size_t i = 0; i < std::size(fields); ++i) field_of(self, fields[i]) = new_ref(items[i]);
    PyObject_GC_Track(self);
    return Ref(self);
}

// The tp_new slot: every field holds None, never null, from the start. A
// kept object is zeroed past its header as the type's allocation zeroes a
// new one.
template <auto& fields>
PyObject* new_with_fields(PyTypeObject* type, PyObject*, PyObject*) {
    if (PyObject* self = freed_objects<fields>.take(type)) {
        std::memset(reinterpret_cast<char*>(self) + sizeof(PyObject), 0,
                    static_cast<std::size_t>(type->tp_basicsize) - sizeof(PyObject));
        fields_set_none(self, fields);
        PyObject_GC_Track(self);
        return self;
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self) fields_set_none(self, fields);
    return self;
}

}  // namespace tarnix::runtime
