// A test-only module that uses tarnix._local's C-level interface the way a
// sibling compiled module of the package would: every function and variable
// is imported by name and signature string, and the method table is reached
// both through a local object's own pointer and through __pyx_vtable__.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "_local.hpp"
#include "runtime/capi.hpp"
#include "runtime/ref.hpp"

namespace {

using namespace tarnix::_local;
using tarnix::runtime::Ref;

struct Imports {
    int* pypy = nullptr;
    PyObject** ref = nullptr;
    PyObject** copy = nullptr;
    PyObject** marker = nullptr;
    PyObject** key_prefix = nullptr;
    int* greenlet_imported = nullptr;
    PyObject** local_attrs = nullptr;
    capi::init_fn init = nullptr;
    capi::localimpl_create_dict_fn localimpl_create_dict = nullptr;
    capi::local_get_dict_fn local_get_dict = nullptr;
    capi::local_copy_dict_from_fn local_copy_dict_from = nullptr;
    capi::local_find_descriptors_fn local_find_descriptors = nullptr;
    capi::all_local_dicts_for_greenlet_fn all_local_dicts_for_greenlet = nullptr;
    local_vtable* vtable = nullptr;
    PyTypeObject* local_type = nullptr;
    PyTypeObject* localimpl_type = nullptr;
};
Imports imports;

// T is deduced from the slot: `imports.pypy` is an int*, so T is int; `imports.ref` is a
// PyObject**, so T is PyObject*. The compiler cannot compare T with the signature string, so each
// call must pair the two correctly. On failure the slot keeps its old value.
template <typename T>
int variable(PyObject* module, const char* name, T** slot, const char* signature) {
    void* address;
    if (tarnix::runtime::import_variable(module, name, &address, signature) < 0) return -1;
    *slot = static_cast<T*>(address);
    return 0;
}

// The address travels as a plain void (*)(), since C++ does not promise that a function pointer
// fits in a void*. It must be cast back to its real type F before it is called.
template <typename F>
int function(PyObject* module, const char* name, F* slot, const char* signature) {
    void (*address)();
    if (tarnix::runtime::import_function(module, name, &address, signature) < 0) return -1;
    *slot = reinterpret_cast<F>(address);
    return 0;
}

PyObject* import_all(PyObject*, PyObject*) {
    Ref module(PyImport_ImportModule("tarnix._local"));
    if (!module) return nullptr;
    PyObject* m = module.borrow();
    Ref type(reinterpret_cast<PyObject*>(tarnix::runtime::import_type("tarnix._local", "local", sizeof(local_object))));
    if (!type) return nullptr;
    Ref impl_type(reinterpret_cast<PyObject*>(
        tarnix::runtime::import_type("tarnix._local", "_localimpl", sizeof(localimpl_object))));
    if (!impl_type) return nullptr;
    void* vtable = tarnix::runtime::import_vtable(reinterpret_cast<PyTypeObject*>(type.borrow()));
    if (!vtable) return nullptr;
    if (variable(m, "_PYPY", &imports.pypy, capi::kIntVariable) < 0 ||
        variable(m, "ref", &imports.ref, capi::kObjectVariable) < 0 ||
        variable(m, "copy", &imports.copy, capi::kObjectVariable) < 0 ||
        variable(m, "_marker", &imports.marker, capi::kObjectVariable) < 0 ||
        variable(m, "key_prefix", &imports.key_prefix, capi::kObjectVariable) < 0 ||
        variable(m, "_greenlet_imported", &imports.greenlet_imported, capi::kIntVariable) < 0 ||
        variable(m, "_local_attrs", &imports.local_attrs, capi::kObjectVariable) < 0 ||
        function(m, "_init", &imports.init, capi::kInit) < 0 ||
        function(m, "_localimpl_create_dict", &imports.localimpl_create_dict, capi::kLocalimplCreateDict) < 0 ||
        function(m, "_local_get_dict", &imports.local_get_dict, capi::kLocalGetDict) < 0 ||
        function(m, "_local__copy_dict_from", &imports.local_copy_dict_from, capi::kLocalCopyDictFrom) < 0 ||
        function(m, "_local_find_descriptors", &imports.local_find_descriptors, capi::kLocalFindDescriptors) < 0 ||
        function(m, "all_local_dicts_for_greenlet", &imports.all_local_dicts_for_greenlet,
                 capi::kAllLocalDictsForGreenlet) < 0) {
        return nullptr;
    }
    imports.vtable = static_cast<local_vtable*>(vtable);
    imports.local_type = reinterpret_cast<PyTypeObject*>(type.release());
    imports.localimpl_type = reinterpret_cast<PyTypeObject*>(impl_type.release());
    Py_RETURN_NONE;
}

// Guards every use of the imported pointers, which are null before import_all. On false an
// exception is set, so callers just return null.
bool ready() {
    if (imports.local_type) return true;
    PyErr_SetString(PyExc_RuntimeError, "call import_all() first");
    return false;
}

// Every argument that should be a local object is checked, so that a wrong
// test cannot crash the interpreter.
local_object* as_local(PyObject* obj) {
    // Must come first: the type check below would otherwise read a null local_type. Instances of
    // subclasses pass that check too.
    if (!ready()) return nullptr;
    if (!PyObject_TypeCheck(obj, imports.local_type)) {
        PyErr_SetString(PyExc_TypeError, "expected a local object");
        return nullptr;
    }
    return reinterpret_cast<local_object*>(obj);
}

// _localimpl cannot be subclassed: a registry is of exactly its type.
localimpl_object* as_localimpl(PyObject* obj) {
    if (!ready()) return nullptr;
    if (!Py_IS_TYPE(obj, imports.localimpl_type)) {
        PyErr_SetString(PyExc_TypeError, "expected a registry");
        return nullptr;
    }
    return reinterpret_cast<localimpl_object*>(obj);
}

// Gives a new reference in either case, and never null, which the "N" format in read_variables
// depends on.
PyObject* object_or_none(PyObject* obj) { return Ref::share(obj ? obj : Py_None).release(); }

// {name: value} of the seven variables, read through their addresses now.
PyObject* read_variables(PyObject*, PyObject*) {
    if (!ready()) return nullptr;
    // "N" takes over the reference that object_or_none made, so nothing is left to release here;
    // "O" would add a second one and leak. The values must follow the order of the format: two "i"
    // for the ints and five "N" for the objects.
    return Py_BuildValue("{s:i,s:N,s:N,s:N,s:N,s:i,s:N}", "_PYPY", *imports.pypy, "ref", object_or_none(*imports.ref),
                         "copy", object_or_none(*imports.copy), "_marker", object_or_none(*imports.marker),
                         "key_prefix", object_or_none(*imports.key_prefix), "_greenlet_imported",
                         *imports.greenlet_imported, "_local_attrs", object_or_none(*imports.local_attrs));
}

PyObject* call_init(PyObject*, PyObject*) {
    if (!ready()) return nullptr;
    imports.init();
    // No result of init is looked at, so the error indicator is what tells failure from success.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The registry of a local object, read from its instance record.
PyObject* registry_of(PyObject*, PyObject* obj) {
    local_object* local = as_local(obj);
    // The record keeps its own reference to the field, so the caller gets a new one.
    return local ? Ref::share(local->_local__impl).release() : nullptr;
}

// The fields of the two records that _local.hpp shares, by member name, in
// declaration order: those that own a reference. The registry's memo, after
// its weak-reference list, holds none and is left out. The tests read the
// fields by name through fields(), so a change of either record is met here.
struct Member {
    const char* name;
    size_t offset;
};

constexpr Member local_members[] = {
    {"_local__impl", offsetof(local_object, _local__impl)},
    {"_local_type_get_descriptors", offsetof(local_object, _local_type_get_descriptors)},
    {"_local_type_set_or_del_descriptors", offsetof(local_object, _local_type_set_or_del_descriptors)},
    {"_local_type_del_descriptors", offsetof(local_object, _local_type_del_descriptors)},
    {"_local_type_set_descriptors", offsetof(local_object, _local_type_set_descriptors)},
    {"_local_type_vars", offsetof(local_object, _local_type_vars)},
    {"_local_type", offsetof(local_object, _local_type)},
};

constexpr Member localimpl_members[] = {
    {"key", offsetof(localimpl_object, key)},
    {"dicts", offsetof(localimpl_object, dicts)},
    {"localargs", offsetof(localimpl_object, localargs)},
    {"localkwargs", offsetof(localimpl_object, localkwargs)},
    {"localtypeid", offsetof(localimpl_object, localtypeid)},
};

template <size_t N>
PyObject* read_members(PyObject* obj, const Member (&members)[N]) {
    Ref result(PyDict_New());
    if (!result) return nullptr;
    for (const Member& member : members) {
        PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + member.offset);
        // A live object's fields hold None rather than null: a null one is a fault to show, not to paper over.
        if (!value) {
            PyErr_Format(PyExc_SystemError, "%s field %s is null", Py_TYPE(obj)->tp_name, member.name);
            return nullptr;
        }
        if (PyDict_SetItemString(result.borrow(), member.name, value) < 0) return nullptr;
    }
    return result.release();
}

// {field name: value} of a local object (of any subclass) or a registry,
// read from its instance record.
PyObject* fields(PyObject*, PyObject* obj) {
    if (!ready()) return nullptr;
    if (PyObject_TypeCheck(obj, imports.local_type)) return read_members(obj, local_members);
    if (Py_IS_TYPE(obj, imports.localimpl_type)) return read_members(obj, localimpl_members);
    PyErr_SetString(PyExc_TypeError, "expected a local object or a registry");
    return nullptr;
}

PyObject* create_dict(PyObject*, PyObject* args) {
    PyObject *obj, *greenlet, *greenlet_id;
    if (!PyArg_ParseTuple(args, "OOO", &obj, &greenlet, &greenlet_id)) return nullptr;
    localimpl_object* impl = as_localimpl(obj);
    return impl ? imports.localimpl_create_dict(impl, reinterpret_cast<PyGreenlet*>(greenlet), greenlet_id) : nullptr;
}

PyObject* get_dict(PyObject*, PyObject* obj) {
    local_object* local = as_local(obj);
    return local ? imports.local_get_dict(local) : nullptr;
}

PyObject* copy_dict_from(PyObject*, PyObject* args) {
    PyObject *obj, *registry, *duplicate;
    if (!PyArg_ParseTuple(args, "OOO", &obj, &registry, &duplicate)) return nullptr;
    local_object* local = as_local(obj);
    if (!local) return nullptr;
    localimpl_object* impl = as_localimpl(registry);
    return impl ? imports.local_copy_dict_from(local, impl, duplicate) : nullptr;
}

PyObject* find_descriptors(PyObject*, PyObject* obj) {
    local_object* local = as_local(obj);
    return local ? imports.local_find_descriptors(local) : nullptr;
}

PyObject* all_local_dicts(PyObject*, PyObject* args) {
    PyObject* greenlet;
    // Must be a C int, because the "i" format writes a whole int through this address.
    int flag;
    if (!ready() || !PyArg_ParseTuple(args, "Oi", &greenlet, &flag)) return nullptr;
    return imports.all_local_dicts_for_greenlet(reinterpret_cast<PyGreenlet*>(greenlet), flag);
}

// __copy__ through the method-table pointer that the object itself holds.
PyObject* copy_via_object(PyObject*, PyObject* args) {
    PyObject* obj;
    int skip_dispatch;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &skip_dispatch)) return nullptr;
    local_object* local = as_local(obj);
    // The table comes from the object's own record, so an instance whose type installed another
    // table would use that one.
    return local ? local->vtab->__copy__(local, skip_dispatch) : nullptr;
}

// __copy__ through the table published as local.__pyx_vtable__.
PyObject* copy_via_capsule(PyObject*, PyObject* args) {
    PyObject* obj;
    int skip_dispatch;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &skip_dispatch)) return nullptr;
    local_object* local = as_local(obj);
    // Here the table is the one import_all stored, whatever table the object itself points to.
    return local ? imports.vtable->__copy__(local, skip_dispatch) : nullptr;
}

PyObject* same_vtable(PyObject*, PyObject* obj) {
    local_object* local = as_local(obj);
    // Compares addresses, not entries: an equal copy of the table would still give False.
    return local ? PyBool_FromLong(local->vtab == imports.vtable) : nullptr;
}

// The importing side's refusals: import `name` expecting `signature`.
PyObject* try_import(PyObject*, PyObject* args) {
    const char *kind, *name, *signature;
    PyObject* module;
    if (!PyArg_ParseTuple(args, "sOss", &kind, &module, &name, &signature)) return nullptr;
    // Any kind other than "function" is treated as a variable. The address is dropped, since only
    // success or the exception matters, and import_all need not have run.
    if (std::strcmp(kind, "function") == 0) {
        void (*address)();
        if (tarnix::runtime::import_function(module, name, &address, signature) < 0) return nullptr;
    } else {
        void* address;
        if (tarnix::runtime::import_variable(module, name, &address, signature) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* try_import_vtable(PyObject*, PyObject* type) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "expected a type");
        return nullptr;
    }
    void* table = tarnix::runtime::import_vtable(reinterpret_cast<PyTypeObject*>(type));
    // The address goes out as a Python int; the table is not read through it here.
    return table ? PyLong_FromVoidPtr(table) : nullptr;
}

// The stamp that the module's memo trusts while it stays put, taken as a
// sibling could take it from the shipped header: (thread state, thread id,
// context version).
PyObject* switch_stamp(PyObject*, PyObject*) {
    const tarnix::runtime::SwitchStamp stamp = tarnix::runtime::switch_stamp();
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stamp.thread)),
                         static_cast<unsigned long long>(stamp.thread_id),
                         static_cast<unsigned long long>(stamp.context_version));
}

PyMethodDef methods[] = {
    {"import_all", import_all, METH_NOARGS, nullptr},
    {"read_variables", read_variables, METH_NOARGS, nullptr},
    {"call_init", call_init, METH_NOARGS, nullptr},
    {"registry_of", registry_of, METH_O, nullptr},
    {"fields", fields, METH_O, nullptr},
    {"create_dict", create_dict, METH_VARARGS, nullptr},
    {"get_dict", get_dict, METH_O, nullptr},
    {"copy_dict_from", copy_dict_from, METH_VARARGS, nullptr},
    {"find_descriptors", find_descriptors, METH_O, nullptr},
    {"all_local_dicts", all_local_dicts, METH_VARARGS, nullptr},
    {"copy_via_object", copy_via_object, METH_VARARGS, nullptr},
    {"copy_via_capsule", copy_via_capsule, METH_VARARGS, nullptr},
    {"same_vtable", same_vtable, METH_O, nullptr},
    {"try_import", try_import, METH_VARARGS, nullptr},
    {"try_import_vtable", try_import_vtable, METH_O, nullptr},
    {"switch_stamp", switch_stamp, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, here `imports`, and so cannot be set up
// separately for each sub-interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "capi_client", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Loading this module does not import tarnix._local; that waits for import_all, so a failing
// import shows up in that call.
PyMODINIT_FUNC PyInit_capi_client(void) { return PyModule_Create(&module_def); }
