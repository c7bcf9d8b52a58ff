// Calling a descriptor's __get__, __set__ and __delete__ as
// `type(descr).__get__(descr, obj, owner)` and the like do.
//
// A static type whose metatype is `type` cannot have its methods replaced,
// and its slot is exactly what looking the method up would wrap: the slot is
// called directly, with the same result.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace tarnix::runtime {

// Whether `type` is a static type whose metatype is exactly `type`.
inline bool is_plain_static_type(PyTypeObject* type) {
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type);
}

// type(descr).__get__(descr, obj, owner). Otherwise `look_up(type(descr),
// dunder_get)` gives the method: empty without an exception when there is
// none, and then descr itself is the answer, as ordinary attribute lookup
// gives a class attribute that is no descriptor. `owner` is held while the
// method is looked up, which may run code that assigns obj's class.
template <Ref (*look_up)(PyObject*, PyObject*)>
Ref descriptor_get(PyObject* descr, PyObject* obj, PyObject* owner, PyObject* dunder_get) {
    PyTypeObject* type = Py_TYPE(descr);
    if (is_plain_static_type(type) && type->tp_descr_get) return Ref(type->tp_descr_get(descr, obj, owner));
    const Ref held = Ref::share(owner);
    Ref get = look_up(reinterpret_cast<PyObject*>(type), dunder_get);
    if (!get) return PyErr_Occurred() ? Ref() : Ref::share(descr);
    return Ref(PyObject_CallFunctionObjArgs(get.borrow(), descr, obj, owner, nullptr));
}

// type(descr).__set__(descr, obj, value), or type(descr).__delete__(descr,
// obj) when value is null, the method looked up with `dunder` (__set__ or
// __delete__ as fits).
inline int descriptor_set(PyObject* descr, PyObject* obj, PyObject* value, PyObject* dunder) {
    PyTypeObject* type = Py_TYPE(descr);
    if (is_plain_static_type(type) && type->tp_descr_set) return type->tp_descr_set(descr, obj, value);
    Ref method(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), dunder));
    if (!method) return -1;
    Ref result(value ? PyObject_CallFunctionObjArgs(method.borrow(), descr, obj, value, nullptr)
                     : PyObject_CallFunctionObjArgs(method.borrow(), descr, obj, nullptr));
    return result ? 0 : -1;
}

}  // namespace tarnix::runtime
