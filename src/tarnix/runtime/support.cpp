/*
 * Finds or creates one module object in sys.modules and caches its pointer, so that separately
 * built modules in a process meet on the same object. The first caller creates it, later ones
 * adopt it.
 */
#include "support.hpp"

#include "ref.hpp"

namespace tarnix::runtime {
namespace {

constexpr const char* kSupportModule = "_tarnix_runtime";

PyObject* support = nullptr;  // owned; never released

}  // namespace

PyObject* support_module() {
    if (support) return support;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* found = PyDict_GetItemString(modules, kSupportModule);
    if (found) {
        support = new_ref(found);
        return support;
    }
    Ref module(PyModule_New(kSupportModule));
    if (!module) return nullptr;
    if (PyObject_SetAttrString(module.borrow(), kCLineOption, Py_False) < 0) return nullptr;
    // The option is already set here, so whoever finds the module in sys.modules also finds the
    // option.
    if (PyDict_SetItemString(modules, kSupportModule, module.borrow()) < 0) return nullptr;
    support = module.release();
    return support;
}

}  // namespace tarnix::runtime
