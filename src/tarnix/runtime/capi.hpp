// The C-level interface between compiled modules: capsules of exported
// functions and variables in a module's `__pyx_capi__`, a type's method table
// in its `__pyx_vtable__`, and types checked against the size their C
// record had at compile time. Each capsule is named by the C signature of
// what it holds, which is the whole contract between the two sides.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnix::runtime {

// ---- exporting side --------------------------------------------------------

// Publishes the address of a variable (not its value), so that importers see
// whatever it holds when they read it. Replaces an entry of the same name.
int export_variable(PyObject* module, const char* name, void* address, const char* signature);

// Publishes a function's address.
int export_function(PyObject* module, const char* name, void (*function)(), const char* signature);

// Publishes a type's method table as an unnamed capsule in its dictionary.
int export_vtable(PyTypeObject* type, void* table);

// ---- importing side --------------------------------------------------------

// Reads the address of `name` from `module.__pyx_capi__`, refusing a capsule
// whose signature differs from `signature`.
int import_variable(PyObject* module, const char* name, void** address, const char* signature);
int import_function(PyObject* module, const char* name, void (**function)(), const char* signature);

// The method table of an imported type, or null with an exception set.
void* import_vtable(PyTypeObject* type);

// Imports `module` and returns a new reference to its attribute `name`,
// checked to be a type whose instances are at least `expected_size` bytes:
// smaller fails with ValueError; larger issues a RuntimeWarning (which fails
// only when warnings are errors). Null with an exception set on failure.
PyTypeObject* import_type(const char* module, const char* name, size_t expected_size);

}  // namespace tarnix::runtime
