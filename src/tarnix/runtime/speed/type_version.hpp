// Version tags of types, for memos of what a class looks like.
//
// CPython gives a type a version tag for its own attribute-lookup cache and
// takes it back (PyType_Modified) whenever the type's dictionary, its bases
// or its MRO change, and then for every subclass too. A tag once taken back
// is never handed out again, so while a type holds the tag it had when a
// memo was taken, nothing the memo read of its MRO's dictionaries changed.
// Like CPython's own cache, this trusts that code which writes into a type's
// dictionary behind its back calls PyType_Modified.
#pragma once

#include <Python.h>

#include "../type_dict.hpp"

namespace tarnix::runtime {

// Whether the type holds a valid tag: up to 3.12 a type flag says so; from
// 3.13 on the flag is no longer kept and a tag of 0 means none.
inline bool type_version_valid(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// The type's valid version tag, given one if it has none; 0 when none can
// be had. `probe` is any exact str: up to 3.11 a lookup of it is what hands
// out the tag.
inline unsigned int type_version(PyTypeObject* type, PyObject* probe) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)probe;
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    if (!type_version_valid(type)) (void)_PyType_Lookup(type, probe);
    if (!type_version_valid(type)) return 0;
#endif
    return type->tp_version_tag;
}

// Whether the type still holds the valid tag `version` (not 0).
inline bool type_version_holds(PyTypeObject* type, unsigned int version) {
    return type_version_valid(type) && type->tp_version_tag == version;
}

// What a type's MRO holds for one name (borrowed), or null, kept per version
// of the type, so that an answer asked for again and again does not hang on
// CPython's type lookup cache, where any other lookup may take its entry.
class KeptTypeLookup {
public:
    // lookup_in_mro(type, name) for an interned `name`, compared by address.
    [[gnu::always_inline]] PyObject* find(PyTypeObject* type, PyObject* name) {
        if (name_ == name && version_ && type_ == type && type_version_holds(type, version_)) return found_;
        return find_again(type, name);
    }

private:
    [[gnu::noinline]] PyObject* find_again(PyTypeObject* type, PyObject* name) {
        found_ = lookup_in_mro(type, name);
        type_ = type;
        name_ = name;
        version_ = type_version(type, name);
        return found_;
    }

    PyTypeObject* type_ = nullptr;
    PyObject* name_ = nullptr;
    unsigned int version_ = 0;
    PyObject* found_ = nullptr;
};

}  // namespace tarnix::runtime
