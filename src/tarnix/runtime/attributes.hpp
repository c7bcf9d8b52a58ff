// Attribute lookups that may find nothing.
//
// `getattr(obj, name)` followed by discarding an AttributeError is common on
// the module's paths (optional greenlet methods, hasattr of descriptor
// methods); CPython can answer such a lookup without making the error at
// all, which is most of its cost when the attribute is absent.
#pragma once

#include <Python.h>

#include "ref.hpp"
#include "type_dict.hpp"

namespace tarnix::runtime {

// getattr(obj, name): a new reference, or an empty Ref with an exception set.
inline Ref attribute(PyObject* obj, PyObject* name) { return Ref(PyObject_GetAttr(obj, name)); }

// The attribute `name` of `obj`; an empty Ref without an exception when the
// lookup raised AttributeError (or a subclass), which is discarded; an empty
// Ref with the exception set for any other error. The same as
// PyObject_GetAttr followed by clearing an AttributeError.
inline Ref optional_attribute(PyObject* obj, PyObject* name) {
    PyObject* value = nullptr;
    // The lookup that skips making the error became public in 3.13.
#if PY_VERSION_HEX >= 0x030D0000
    (void)PyObject_GetOptionalAttr(obj, name, &value);
#else
    (void)_PyObject_LookupAttr(obj, name, &value);
#endif
    return Ref(value);
}

// Where `obj`, when it is an instance of exactly `type` and that type reads
// attributes with the generic lookup, keeps its instance dictionary (null
// until it has one); null for anything else.
inline PyObject** generic_dict_slot(PyObject* obj, PyTypeObject* type) {
    if (!Py_IS_TYPE(obj, type) || type->tp_dictoffset <= 0 || type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
}

// What the generic lookup gives for a name that the type's MRO does not
// hold, from the instance dictionary in `slot` (generic_dict_slot): the
// item, or an empty Ref, with an exception set only where a key's
// comparison raised.
inline Ref instance_dict_item(PyObject** slot, PyObject* name) {
    // An empty dict (or none yet) has no such item, and its lookup would compare nothing.
    if (!*slot || PyDict_GET_SIZE(*slot) == 0) return Ref();
    // Held: a planted key's __eq__ may replace the object's __dict__, which
    // frees the dict while it is searched.
    const Ref dict = Ref::share(*slot);
    return Ref::share(PyDict_GetItemWithError(dict.borrow(), name));
}

// Whether `cls` answers getattr(cls, name) from its own MRO alone: its
// metaclass is exactly `type` and `name` is an exact str that `type` itself
// does not have. The class's lookup then finds what lookup_in_mro finds and
// binds it through its type's __get__ with no instance.
inline bool class_lookup_is_own(PyObject* cls, PyObject* name) {
    return Py_IS_TYPE(cls, &PyType_Type) && PyUnicode_CheckExact(name) && !lookup_in_mro(&PyType_Type, name);
}

// hasattr(cls, name) when it is known without running any code: 1 or 0, or
// -1 when only the lookup itself can tell.
//
// A class whose metaclass is exactly `type`, asked for an exact str that
// `type` itself does not have, answers from its own MRO: the class's lookup
// finds what lookup_in_mro finds and then binds it with no instance, which
// cannot fail for a plain value, a function, or a slot or method descriptor.
// Up to 3.11 the lookup would make the AttributeError that hasattr discards.
inline int class_has_attribute(PyObject* cls, PyObject* name) {
    if (!class_lookup_is_own(cls, name)) return -1;
    PyObject* found = lookup_in_mro(reinterpret_cast<PyTypeObject*>(cls), name);
    if (!found) return 0;
    if (!Py_TYPE(found)->tp_descr_get || PyFunction_Check(found) || Py_IS_TYPE(found, &PyWrapperDescr_Type) ||
        Py_IS_TYPE(found, &PyMethodDescr_Type)) {
        return 1;
    }
    return -1;
}

// That binding of `found` (borrowed), which __get__ may drop from the class.
inline Ref bind_to_class(PyObject* found, PyObject* cls) {
    Ref held = Ref::share(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return held;
    return Ref(get(found, nullptr, cls));
}

// getattr(cls, name), a new reference or null with an exception set.
//
// The caller may pass a class it borrows. The class's own lookup is done
// with it once it runs any code (a descriptor's __get__, which holds what it
// is given); another lookup may run a metaclass's code and use the class
// after, so it is held there, in case that code drops the last reference.
inline Ref class_attribute(PyObject* cls, PyObject* name) {
    if (class_lookup_is_own(cls, name)) {
        if (PyObject* found = lookup_in_mro(reinterpret_cast<PyTypeObject*>(cls), name))
            return bind_to_class(found, cls);
    }
    const Ref held = Ref::share(cls);
    return Ref(PyObject_GetAttr(cls, name));
}

// getattr(cls, name) with an AttributeError discarded, as optional_attribute:
// also one that the binding raises (a descriptor's __get__ refusing a read
// through the class), of any subclass of AttributeError.
inline Ref optional_class_attribute(PyObject* cls, PyObject* name) {
    if (class_lookup_is_own(cls, name)) {
        PyObject* found = lookup_in_mro(reinterpret_cast<PyTypeObject*>(cls), name);
        if (!found) return Ref();
        Ref bound = bind_to_class(found, cls);
        if (!bound && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        return bound;
    }
    const Ref held = Ref::share(cls);  // as in class_attribute
    return optional_attribute(cls, name);
}

// getattr(cls, name, default) of a class, where only AttributeError becomes
// the default.
inline Ref class_attribute_or(PyObject* cls, PyObject* name, PyObject* fallback) {
    Ref value = optional_class_attribute(cls, name);
    if (value || PyErr_Occurred()) return value;
    return Ref::share(fallback);
}

// What attribute access refuses first: a name that is no str.
inline int check_attribute_name(PyObject* name) {
    if (PyUnicode_Check(name)) return 0;
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
    return -1;
}

// hasattr(obj, name): any error of the lookup counts as absence.
inline bool has_attribute(PyObject* obj, PyObject* name) {
    int known = class_has_attribute(obj, name);
    if (known >= 0) return known;
    Ref value = optional_attribute(obj, name);
    if (!value) PyErr_Clear();
    return static_cast<bool>(value);
}

}  // namespace tarnix::runtime
