// The exception being handled at the current level, as `except:` sees it.
//
// A native `except` clause must save and restore the current level's own
// slot: PyErr_GetExcInfo reports the topmost handled exception of any level,
// and writing that back with PyErr_SetExcInfo would plant a caller's
// exception in, say, a running generator's state.
//
// The slot's shape depends on the interpreter: up to 3.10 it holds the
// triple (type, value, traceback); from 3.11 on only the exception itself,
// whose type and traceback are read off it. The interface is the triple in
// both cases, so callers need not know.
#pragma once

#include <Python.h>

namespace tarnix::runtime {

class HandledException {
public:
    // Takes the current level's slot, leaving it as it was.
    static HandledException save() {
        HandledException saved;
        _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
        saved.value_ = item->exc_value;
#else
        saved.type_ = item->exc_type;
        saved.value_ = item->exc_value;
        saved.traceback_ = item->exc_traceback;
#endif
        Py_XINCREF(saved.type_);
        Py_XINCREF(saved.value_);
        Py_XINCREF(saved.traceback_);
        return saved;
    }

    // Makes (type, value, traceback) the exception being handled at the
    // current level; steals the three references. From 3.11 on the slot
    // keeps only `value`, which must carry `traceback` already.
    static void set(PyObject* type, PyObject* value, PyObject* traceback) {
        _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
        PyObject* old_value = item->exc_value;
        item->exc_value = value;
        Py_XDECREF(old_value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
#else
        PyObject* old_type = item->exc_type;
        PyObject* old_value = item->exc_value;
        PyObject* old_traceback = item->exc_traceback;
        item->exc_type = type;
        item->exc_value = value;
        item->exc_traceback = traceback;
        Py_XDECREF(old_type);
        Py_XDECREF(old_value);
        Py_XDECREF(old_traceback);
#endif
    }

    // Puts the saved state back into the current level's slot.
    void restore() {
        set(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

    HandledException(HandledException&& other) noexcept
        : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
        other.type_ = other.value_ = other.traceback_ = nullptr;
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    HandledException& operator=(HandledException&&) = delete;
    ~HandledException() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

private:
    HandledException() = default;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace tarnix::runtime
