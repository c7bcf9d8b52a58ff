// The C-level interface between compiled modules: capsules of exported
// functions and variables in a module's `__pyx_capi__`, a type's method table
// in its `__pyx_vtable__`, and types checked against the size their C
// record had at compile time. Each capsule is named by the C signature of
// what it holds, which is the whole contract between the two sides.
//
// The importing side is defined here, in the header, because importers are
// other compiled modules that build against the installed headers alone
// (tarnix.get_include()); the exporting side lives in capi.cpp.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdio>

#include "ref.hpp"
#include "type_dict.hpp"

namespace tarnix::runtime {

inline constexpr const char* kCapiName = "__pyx_capi__";
inline constexpr const char* kVtableName = "__pyx_vtable__";

// ---- exporting side --------------------------------------------------------

// Publishes the address of a variable (not its value), so that importers see
// whatever it holds when they read it. Replaces an entry of the same name.
int export_variable(PyObject* module, const char* name, void* address, const char* signature);

// Publishes a function's address.
int export_function(PyObject* module, const char* name, void (*function)(), const char* signature);

// Publishes a type's method table as an unnamed capsule in its dictionary.
int export_vtable(PyTypeObject* type, void* table);

// ---- importing side --------------------------------------------------------

namespace capi_detail {

// The capsule that `module` exports under `name`, checked against `signature`.
inline void* import_capsule(PyObject* module, const char* name, const char* signature, const char* kind) {
    Ref table(PyObject_GetAttrString(module, kCapiName));
    if (!table) return nullptr;
    const char* module_name = PyModule_GetName(module);
    if (!module_name) return nullptr;
    PyObject* capsule = PyDict_Check(table.borrow()) ? PyDict_GetItemString(table.borrow(), name) : nullptr;
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s", module_name, kind, name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule, signature)) {
        const char* found = PyCapsule_GetName(capsule);
        if (!found) {
            PyErr_Clear();
            found = "(null)";
        }
        PyErr_Format(PyExc_TypeError, "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                     module_name, name, signature, found);
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule, signature);
}

}  // namespace capi_detail

// Reads the address of `name` from `module.__pyx_capi__`, refusing a capsule
// whose signature differs from `signature`.
inline int import_variable(PyObject* module, const char* name, void** address, const char* signature) {
    void* found = capi_detail::import_capsule(module, name, signature, "variable");
    if (!found) return -1;
    *address = found;
    return 0;
}

inline int import_function(PyObject* module, const char* name, void (**function)(), const char* signature) {
    void* found = capi_detail::import_capsule(module, name, signature, "function");
    if (!found) return -1;
    *function = reinterpret_cast<void (*)()>(found);
    return 0;
}

// The method table of an imported type, or null with an exception set.
inline void* import_vtable(PyTypeObject* type) {
    Ref dict = type_dict(type);
    PyObject* capsule = dict ? PyDict_GetItemString(dict.borrow(), kVtableName) : nullptr;
    if (!capsule) {
        PyErr_SetString(PyExc_KeyError, kVtableName);
        return nullptr;
    }
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    if (!table && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    return table;
}

// Imports `module` and returns a new reference to its attribute `name`,
// checked to be a type whose instances are at least `expected_size` bytes:
// smaller fails with ValueError; larger issues a RuntimeWarning (which fails
// only when warnings are errors). Null with an exception set on failure.
inline PyTypeObject* import_type(const char* module, const char* name, size_t expected_size) {
    Ref imported(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    Ref found(PyObject_GetAttrString(imported.borrow(), name));
    if (!found) return nullptr;
    if (!PyType_Check(found.borrow())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(found.borrow());
    // A variable-sized record may keep its last member among the items.
    size_t actual = static_cast<size_t>(type->tp_basicsize);
    if (actual + static_cast<size_t>(type->tp_itemsize) < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module, name, static_cast<Py_ssize_t>(expected_size), type->tp_basicsize);
        return nullptr;
    }
    if (actual > expected_size) {
        char warning[200];
        std::snprintf(warning, sizeof warning,
                      "%s.%s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module, name, static_cast<Py_ssize_t>(expected_size), type->tp_basicsize);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(found.release());
}

}  // namespace tarnix::runtime
