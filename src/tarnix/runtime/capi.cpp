#include "capi.hpp"

#include <cstdio>

#include "ref.hpp"

namespace tarnix::runtime {
namespace {

constexpr const char* kCapiName = "__pyx_capi__";
constexpr const char* kVtableName = "__pyx_vtable__";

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
    Ref capsule(PyCapsule_New(pointer, signature, nullptr));
    if (!capsule) return -1;
    return PyDict_SetItemString(table, name, capsule.borrow());
}

// The capsule that `module` exports under `name`, checked against `signature`.
void* import_capsule(PyObject* module, const char* name, const char* signature, const char* kind) {
    Ref table(PyObject_GetAttrString(module, kCapiName));
    if (!table) return nullptr;
    const char* module_name = PyModule_GetName(module);
    if (!module_name) return nullptr;
    PyObject* capsule = PyDict_Check(table.borrow()) ? PyDict_GetItemString(table.borrow(), name) : nullptr;
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s", module_name, kind, name);
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule, signature)) {
        const char* found = PyCapsule_GetName(capsule);
        if (!found) {
            PyErr_Clear();
            found = "(null)";
        }
        PyErr_Format(PyExc_TypeError, "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                     module_name, name, signature, found);
        return nullptr;
    }
    return PyCapsule_GetPointer(capsule, signature);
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
    if (!capsule || PyDict_SetItemString(type->tp_dict, kVtableName, capsule.borrow()) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

int import_variable(PyObject* module, const char* name, void** address, const char* signature) {
    void* found = import_capsule(module, name, signature, "variable");
    if (!found) return -1;
    *address = found;
    return 0;
}

int import_function(PyObject* module, const char* name, void (**function)(), const char* signature) {
    void* found = import_capsule(module, name, signature, "function");
    if (!found) return -1;
    *function = reinterpret_cast<void (*)()>(found);
    return 0;
}

void* import_vtable(PyTypeObject* type) {
    PyObject* capsule = PyDict_GetItemString(type->tp_dict, kVtableName);
    if (!capsule) {
        PyErr_SetString(PyExc_KeyError, kVtableName);
        return nullptr;
    }
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    if (!table && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    return table;
}

PyTypeObject* import_type(const char* module, const char* name, size_t expected_size) {
    Ref imported(PyImport_ImportModule(module));
    if (!imported) return nullptr;
    Ref found(PyObject_GetAttrString(imported.borrow(), name));
    if (!found) return nullptr;
    if (!PyType_Check(found.borrow())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
        return nullptr;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(found.borrow());
    // A variable-sized record may keep its last member among the items.
    size_t actual = static_cast<size_t>(type->tp_basicsize);
    if (actual + static_cast<size_t>(type->tp_itemsize) < expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module, name, static_cast<Py_ssize_t>(expected_size), type->tp_basicsize);
        return nullptr;
    }
    if (actual > expected_size) {
        char warning[200];
        std::snprintf(warning, sizeof warning,
                      "%s.%s size changed, may indicate binary incompatibility. "
                      "Expected %zd from C header, got %zd from PyObject",
                      module, name, static_cast<Py_ssize_t>(expected_size), type->tp_basicsize);
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 0) < 0) return nullptr;
    }
    return reinterpret_cast<PyTypeObject*>(found.release());
}

}  // namespace tarnix::runtime
