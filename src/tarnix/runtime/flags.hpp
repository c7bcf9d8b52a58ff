// Interpreter-wide settings that change what the module does.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// False when the interpreter runs with -O: `assert` statements are skipped.
//
// The C global Py_OptimizeFlag is deprecated from 3.12 on (the interpreter's
// configuration is the truth there), so those versions read the same
// setting as sys.flags.optimize, once: it is fixed at start-up.
#if PY_VERSION_HEX >= 0x030C0000
inline bool assertions_enabled() {
    static const bool enabled = [] {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        Ref level(flags ? PyObject_GetAttrString(flags, "optimize") : nullptr);
        long optimize = level ? PyLong_AsLong(level.borrow()) : 0;
        // Unreadable counts as no -O, the interpreter's default.
        if (!level || (optimize == -1 && PyErr_Occurred())) PyErr_Clear();
        return optimize <= 0;
    }();
    return enabled;
}
#else
inline bool assertions_enabled() { return Py_OptimizeFlag == 0; }
#endif

}  // namespace tarnix::runtime
