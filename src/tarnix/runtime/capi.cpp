/*
 * Wraps C addresses in capsules for importers in other modules: functions and variables go through
 * one helper into a table in the module's dictionary, while a type's method table goes into the
 * type's own dictionary.
 */
#include "capi.hpp"

#include "ref.hpp"
#include "type_dict.hpp"

namespace tarnix::runtime {
namespace {

// The module's table of exports, created and bound on first use (borrowed).
PyObject* capi_table(PyObject* module) {
    PyObject* dict = PyModule_GetDict(module);
    if (!dict) return nullptr;
    PyObject* table = PyDict_GetItemString(dict, kCapiName);
    if (table) return table;
    Ref created(PyDict_New());
    if (!created || PyDict_SetItemString(dict, kCapiName, created.borrow()) < 0) return nullptr;
    return created.borrow();  // the module's dictionary holds it now
}

int export_capsule(PyObject* module, const char* name, void* pointer, const char* signature) {
    PyObject* table = capi_table(module);
    if (!table) return -1;
    // The capsule keeps the signature pointer itself as its name, so that string must outlive the
    // capsule, as a literal does. There is no destructor: the exported address stays the
    // exporter's.
    Ref capsule(PyCapsule_New(pointer, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(table, name, capsule.borrow());
}

}  // namespace

int export_variable(PyObject* module, const char* name, void* address, const char* signature) {
    return export_capsule(module, name, address, signature);
}

int export_function(PyObject* module, const char* name, void (*function)(), const char* signature) {
    return export_capsule(module, name, reinterpret_cast<void*>(function), signature);
}

int export_vtable(PyTypeObject* type, void* table) {
    Ref capsule(PyCapsule_New(table, nullptr, nullptr));
    Ref dict = type_dict(type);
    if (!capsule || !dict || PyDict_SetItemString(dict.borrow(), kVtableName, capsule.borrow()) < 0) return -1;
    // The dictionary was changed behind the type's back, so cached attribute lookups must be
    // dropped.
    PyType_Modified(type);
    return 0;
}

}  // namespace tarnix::runtime
