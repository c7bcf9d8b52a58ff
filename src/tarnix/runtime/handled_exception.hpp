// Exceptions as a native `except` clause sees them: the one it catches, and
// the one being handled at the current level meanwhile.
//
// A native `except` clause must save and restore the current level's own
// slot: PyErr_GetExcInfo reports the topmost handled exception of any level,
// and writing that back with PyErr_SetExcInfo would plant a caller's
// exception in, say, a running generator's state.
//
// The slot's shape depends on the interpreter: up to 3.10 it holds the
// triple (type, value, traceback); from 3.11 on only the exception itself,
// which carries its traceback. The two private functions below are the only
// places that know.
#pragma once

#include <Python.h>

#include <utility>

#include "ref.hpp"

namespace tarnix::runtime {

// The pending exception, taken out of the thread state as an `except` clause
// receives it: normalised, its traceback attached to its value. Dropped on
// destruction unless handed on.
class CaughtException {
public:
    // There must be a pending exception.
    static CaughtException take() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        return CaughtException(Ref(type), Ref(value), Ref(traceback));
    }

    PyObject* value() const noexcept { return value_.borrow(); }

    // Sets it pending again, as a `raise` without argument would.
    void restore() && { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

private:
    friend class HandledException;
    CaughtException(Ref type, Ref value, Ref traceback)
        : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
    Ref type_, value_, traceback_;
};

// Sets `error` pending again with `context` as its context: what raising it
// inside an `except` clause that caught `context` gives.
inline void restore_with_context(CaughtException error, const CaughtException& context) {
    PyException_SetContext(error.value(), new_ref(context.value()));
    std::move(error).restore();
}

// Saves the current level's handled exception when made and puts it back when
// destroyed, so that every return path of a native `except` clause restores it.
class HandledException {
public:
    HandledException() {
        _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
        value_ = Ref::share(item->exc_value);
#else
        type_ = Ref::share(item->exc_type);
        value_ = Ref::share(item->exc_value);
        traceback_ = Ref::share(item->exc_traceback);
#endif
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { set(std::move(type_), std::move(value_), std::move(traceback_)); }

    // Makes `caught` the exception being handled at the current level.
    static void handle(CaughtException caught) {
        set(std::move(caught.type_), std::move(caught.value_), std::move(caught.traceback_));
    }

private:
    static void set(Ref type, Ref value, Ref traceback) {
        _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
        // The old values go only after the slot is whole again, since releasing
        // them may run code that reads it; in the order type, value, traceback.
#if PY_VERSION_HEX >= 0x030B0000
        // The value carries its traceback; the type is read off it.
        Ref old_value(std::exchange(item->exc_value, value.release()));
        type.reset();
        traceback.reset();
#else
        Ref old_traceback(std::exchange(item->exc_traceback, traceback.release()));
        Ref old_value(std::exchange(item->exc_value, value.release()));
        Ref old_type(std::exchange(item->exc_type, type.release()));
#endif
    }

    Ref type_, value_, traceback_;
};

}  // namespace tarnix::runtime
