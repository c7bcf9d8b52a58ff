// Interpreter-wide settings that change what the module does.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

// False when the interpreter runs with -O: `assert` statements are skipped.
inline bool assertions_enabled() { return Py_OptimizeFlag == 0; }

}  // namespace tarnix::runtime
