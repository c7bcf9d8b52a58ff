// The C-level import protocol between compiled modules: types checked
// against the size their C record had at compile time.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnix::runtime {

// Imports `module` and returns a new reference to its attribute `name`,
// checked to be a type whose instances are at least `expected_size` bytes:
// smaller fails with ValueError; larger issues a RuntimeWarning (which fails
// only when warnings are errors). Null with an exception set on failure.
PyTypeObject* import_type(const char* module, const char* name, size_t expected_size);

}  // namespace tarnix::runtime
