#include "capi.hpp"

#include <cstdio>

#include "ref.hpp"

namespace tarnix::runtime {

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
