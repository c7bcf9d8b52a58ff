// The object fields of a native record, listed once.
//
// Each record type has one table of its object fields, in declaration order,
// and its traverse, clear, deallocation and allocation loop over that table,
// so that a field added to the record is added in one place. Deallocation
// reuses the table as CPython's func_dealloc reuses func_clear.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "ref.hpp"

namespace tarnix::runtime {

struct Field {
    const char* name;    // as the type's informational __slots__ lists it
    std::size_t offset;  // offsetof the field in its record
    bool collected;      // visited by traverse and set to None by clear
};

using FieldTable = std::span<const Field>;

inline PyObject*& field_of(PyObject* self, const Field& field) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field.offset);
}

// Allocation: every field holds None, never null, from the start.
inline void fields_set_none(PyObject* self, FieldTable fields) {
    for (const Field& field : fields) field_of(self, field) = new_ref(Py_None);
}

inline int fields_traverse(PyObject* self, FieldTable fields, visitproc visit, void* arg) {
    for (const Field& field : fields) {
        if (field.collected) Py_VISIT(field_of(self, field));
    }
    return 0;
}

inline void fields_clear(PyObject* self, FieldTable fields) {
    for (const Field& field : fields) {
        if (field.collected) clear_to_none(field_of(self, field));
    }
}

// Deallocation: every field released, in declaration order.
inline void fields_release(PyObject* self, FieldTable fields) {
    for (const Field& field : fields) release_field(field_of(self, field));
}

// The field names as a tuple of interned strings, followed by `extra`.
inline Ref field_names(FieldTable fields, std::span<const char* const> extra = {}) {
    Ref names(PyTuple_New(static_cast<Py_ssize_t>(fields.size() + extra.size())));
    if (!names) return names;
    Py_ssize_t i = 0;
    for (const Field& field : fields) {
        PyObject* name = PyUnicode_InternFromString(field.name);
        if (!name) return Ref();
        PyTuple_SET_ITEM(names.borrow(), i++, name);
    }
    for (const char* text : extra) {
        PyObject* name = PyUnicode_InternFromString(text);
        if (!name) return Ref();
        PyTuple_SET_ITEM(names.borrow(), i++, name);
    }
    return names;
}

}  // namespace tarnix::runtime
