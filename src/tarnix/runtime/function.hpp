// The function type of modules built on this runtime: native entry points
// that behave towards Python code like Python functions (binding through the
// descriptor protocol, introspection attributes, pickling by name).
#pragma once

#include <Python.h>

namespace tarnix::runtime {

enum class FunctionKind {
    plain,          // a module-level function
    native_method,  // a method of a native class: the first argument is self
};

// The function type shared by every module built on this runtime. It is
// looked up in the process-wide support module and stored there when absent,
// so that all such modules make instances of one type. Borrowed reference,
// or null with an exception set.
PyTypeObject* shared_function_type();

// A new function object. `def` names the entry point and its calling
// convention (METH_NOARGS, METH_O or METH_FASTCALL | METH_KEYWORDS) and must
// outlive the object; the entry point receives null as its first argument for
// plain functions and self for native methods. `code` may be null for none.
PyObject* function_new(const PyMethodDef* def, FunctionKind kind, PyObject* qualname, PyObject* module_name,
                       PyObject* globals, PyObject* code);

// A code object that carries a signature for introspection and no bytecode.
PyObject* signature_code(const char* file, const char* name, int first_line, PyObject* varnames, int argcount,
                         int flags);

}  // namespace tarnix::runtime
