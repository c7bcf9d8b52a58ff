// Making a weak reference, and calling one: its referent, or None once
// that died.
//
// A plain weakref.ref answers a call with no arguments exactly so; reading
// the referent directly gives the same object without the call. The way to
// read it became PyWeakref_GetRef in 3.13, which deprecates the older one;
// 3.15 removed that.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// ref_type(obj) or ref_type(obj, callback) (callback may be null); when
// ref_type is weakref.ref itself, the reference is made directly, which
// gives the same object.
[[gnu::always_inline]] inline Ref make_weak_reference(PyObject* ref_type, PyObject* obj, PyObject* callback) {
    if (ref_type == reinterpret_cast<PyObject*>(&_PyWeakref_RefType)) return Ref(PyWeakref_NewRef(obj, callback));
    if (callback) return Ref(PyObject_CallFunctionObjArgs(ref_type, obj, callback, nullptr));
    return Ref(PyObject_CallOneArg(ref_type, obj));
}

// ref(): a new reference, or null with an exception set.
inline Ref call_weak_reference(PyObject* ref) {
    if (!Py_IS_TYPE(ref, &_PyWeakref_RefType)) return Ref(PyObject_CallNoArgs(ref));
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* referent = nullptr;
    if (PyWeakref_GetRef(ref, &referent) < 0) return Ref();
    return referent ? Ref(referent) : Ref::share(Py_None);
#else
    return Ref::share(PyWeakref_GET_OBJECT(ref));
#endif
}

// The address of what a weak reference (of any weakref type) refers to, or
// None once that died: for comparing with an object the caller holds, never
// for use as an object, since it comes with no reference. A plain read of
// the reference's own field, public on every version.
inline const void* weak_referent_address(PyObject* ref) { return reinterpret_cast<PyWeakReference*>(ref)->wr_object; }

// ref() of a field's weak reference, which code run by a call may replace:
// anything but a plain weakref.ref is held while it is called, and a plain
// one answers without running code.
inline Ref call_weak_reference_field(PyObject* ref) {
    if (Py_IS_TYPE(ref, &_PyWeakref_RefType)) return call_weak_reference(ref);
    const Ref held = Ref::share(ref);
    return Ref(PyObject_CallNoArgs(held.borrow()));
}

}  // namespace tarnix::runtime
