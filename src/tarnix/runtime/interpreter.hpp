// Interpreter-wide settings that change what the module does: whether the
// interpreter lock is on, and whether `assert` statements run.
//
// The lock: a standard build always has it. A free-threaded build (3.13t on) runs
// without it until it imports a module that does not declare that it can
// do without (no Py_mod_gil slot); its create step then turns the lock on
// for the rest of the process, unless PYTHON_GIL=0 or -X gil=0 keep it off.
// So in a module's exec step the lock is on unless it was kept off. There
// is no C API for the question; sys._is_gil_enabled() answers it.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// 1 when the lock is on, 0 when it is off, -1 with an exception set.
inline int interpreter_lock_is_on() {
#ifdef Py_GIL_DISABLED
    PyObject* probe = PySys_GetObject("_is_gil_enabled");  // borrowed
    if (!probe) {
        PyErr_SetString(PyExc_AttributeError, "module 'sys' has no attribute '_is_gil_enabled'");
        return -1;
    }
    Ref answer(PyObject_CallNoArgs(probe));
    return answer ? PyObject_IsTrue(answer.borrow()) : -1;
#else
    return 1;
#endif
}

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
