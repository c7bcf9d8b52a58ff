/*
 * Implements a callable Python object around a PyMethodDef, with the attributes that Python
 * functions have. function_new fills the record and picks its call path: functions without
 * keywords are entered directly at function_vectorcall, while those with keywords go through
 * function_call, which turns the dict into a vector and then joins the same path. The type object
 * is found or published once in the support module and cached in shared_type, so function_new asks
 * for it before allocating. signature_code is separate and builds the code object that a caller
 * may hand to function_new.
 */
#include "function.hpp"

#include <structmember.h>

#include <cstddef>

#include "code_object.hpp"
#include "fields.hpp"
#include "ref.hpp"
#include "support.hpp"

namespace tarnix::runtime {
namespace {

// ---- record ----------------------------------------------------------------

struct FunctionObject {
    // The object header must come first, because a PyObject pointer is cast straight to this
    // record. The offsets of the later fields are used by the field table, the member table and
    // the type's slots.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Kept as a pointer, not copied, and not released on deallocation: the definition must outlive
    // the function.
    const PyMethodDef* def;
    // Decides whether the first positional argument is taken off as self.
    FunctionKind kind;
    PyObject* name;      // str
    PyObject* qualname;  // str
    PyObject* module;    // __module__
    PyObject* doc;       // null until read or set: made from def->ml_doc
    PyObject* globals;
    PyObject* code;         // None when the function has no code object
    PyObject* dict;         // null until first needed
    PyObject* annotations;  // null until first read
    // Head of the weak reference list, managed by the interpreter. It is not an owned field and so
    // is absent from function_fields.
    PyObject* weakreflist;
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// ---- slots -----------------------------------------------------------------

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(callable);
    // The size word can carry a flag bit beside the count, which this macro strips.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* self = nullptr;
    if (f->kind == FunctionKind::native_method) {
        if (nargs < 1) {
            PyErr_Format(PyExc_TypeError, "unbound method %.200S() needs an argument", f->qualname);
            return nullptr;
        }
        // The shift leaves the keyword values in reach, since they start at args + nargs before
        // and after it. For obj.m(1, k=2), args is [obj, 1, 2] with nargs 2; afterwards it is [1,
        // 2] with nargs 1, and the count in any message leaves out self.
        self = args[0];
        ++args;
        --nargs;
    }
    const char* name = f->def->ml_name;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Only the bits that choose the C signature are kept, so other flags in ml_flags cannot upset
    // the comparisons and the switch. An empty kwnames tuple counts as no keywords.
    int convention = f->def->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS);
    if ((convention == METH_NOARGS || convention == METH_O) && nkw) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        return nullptr;
    }
    if (convention == METH_NOARGS && nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
        return nullptr;
    }
    if (convention == METH_O && nargs != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name, nargs);
        return nullptr;
    }
    // On failure the exception is already set and the matching leave call must not run. After
    // success, every branch of the switch has to reach that leave call, which is why the default
    // case sets result to null instead of returning.
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result;
    switch (convention) {
        case METH_NOARGS:
            result = f->def->ml_meth(self, nullptr);
            break;
        case METH_O:
            result = f->def->ml_meth(self, args[0]);
            break;
        case METH_FASTCALL | METH_KEYWORDS:
            // The stored pointer has the two-argument type, so it must be cast back to the real
            // signature before the call. The callee gets kwnames as it came, possibly null, and
            // finds the keyword values after its nargs positional ones.
            result = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)(void)>(f->def->ml_meth))(
                self, args, nargs, kwnames);
            break;
        default:
            PyErr_Format(PyExc_SystemError, "%.200s() has an unsupported calling convention", name);
            result = nullptr;
    }
    Py_LeaveRecursiveCall();
    return result;
}

// Read both when a function is made, to leave its vectorcall pointer null, and when it is called
// with a dict. The two uses must agree.
bool takes_keywords(const PyMethodDef* def) { return (def->ml_flags & METH_KEYWORDS) != 0; }

// Calls with a keyword dict (f(**kw), and every call of a function whose
// vectorcall pointer is null). The dict's keys are checked here, under the
// function's own name, before they become a vector of names.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    FunctionObject* f = as_function(callable);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // An empty dict is treated as no keywords, so f(**{}) also works for functions that take none.
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return function_vectorcall(callable, items, nargs, nullptr);
    if (!takes_keywords(f->def)) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", f->def->ml_name);
        return nullptr;
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    Ref names(PyTuple_New(nkw));
    if (!names) return nullptr;
    // Laid out as a vectorcall expects, positional values first and then keyword values in the
    // order of names. For f(1, 2, a=3) the stack is [1, 2, 3], nargs is 2 and names is ("a",).
    PyObject** stack = static_cast<PyObject**>(PyMem_Malloc((nargs + nkw) * sizeof(PyObject*)));
    if (!stack) return PyErr_NoMemory();
    // Borrowed: the args tuple keeps these alive during the call, so they are not released
    // afterwards.
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = items[i];
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyMem_Free(stack);
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def->ml_name);
            return nullptr;
        }
        PyTuple_SET_ITEM(names.borrow(), i, new_ref(key));
        // Held for the call: code it runs may change the caller's dict.
        stack[nargs + i++] = new_ref(value);
    }
    PyObject* result = function_vectorcall(callable, stack, nargs, names.borrow());
    // Wrapping each keyword value in a Ref takes over the reference added above, and the reset
    // drops it. The keys belong to the names tuple and go with it.
    for (Py_ssize_t k = nargs; k < nargs + i; ++k) Ref(stack[k]).reset();
    PyMem_Free(stack);
    return result;
}

// Read through an instance, a function binds to it; through the class it
// comes back unchanged, exactly as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    // Functions of kind native_method rely on this binding: the bound method puts obj in front of
    // the arguments, where function_vectorcall takes it as self.
    if (obj == nullptr || obj == Py_None) return new_ref(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// The object fields, in declaration order; clearing empties them (the
// attributes made on first use are null until then anyway).
constexpr Field function_fields[] = {
    {"name", offsetof(FunctionObject, name), true},       {"qualname", offsetof(FunctionObject, qualname), true},
    {"module", offsetof(FunctionObject, module), true},   {"doc", offsetof(FunctionObject, doc), true},
    {"globals", offsetof(FunctionObject, globals), true}, {"code", offsetof(FunctionObject, code), true},
    {"dict", offsetof(FunctionObject, dict), true},       {"annotations", offsetof(FunctionObject, annotations), true},
};

// Fields that are still null, such as doc or annotations before their first use, are skipped by
// Py_VISIT.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    return fields_traverse(self, function_fields, visit, arg);
}

// Releases the fields instead of setting them to None as fields_clear would, so that deallocation
// can use the same routine.
int function_clear(PyObject* self) {
    fields_release(self, function_fields);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracking comes first, so that a collection started by code run during the teardown cannot
    // traverse a record whose fields are partly gone.
    PyObject_GC_UnTrack(self);
    // The trashcan defers deeply nested deallocations instead of recursing.
    Py_TRASHCAN_BEGIN(self, function_dealloc)
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    // Comes after the weak references are cleared, because their callbacks can run Python code,
    // and before the memory is freed.
    function_clear(self);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

// ---- attributes ------------------------------------------------------------

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_name(PyObject* self, void*) { return new_ref(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return new_ref(as_function(self)->qualname); }

// A null value means that the attribute is being deleted, which is refused with the same TypeError
// as a value of the wrong type. Subclasses of str are accepted.
int set_string_field(PyObject*& field, PyObject* value, const char* message) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    replace_field(field, value);
    return 0;
}

// Changes only what __name__ shows: the argument errors take their name from def->ml_name and stay
// as they were.
int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_field(as_function(self)->name, value, "__name__ must be set to a string object");
}
// The new value also appears in the repr and is what __reduce__ returns, so it affects how the
// function is pickled.
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_field(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// The string is made on the first read and kept. Without ml_doc the answer is None and the field
// stays null.
PyObject* get_doc(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->doc) {
        if (!f->def->ml_doc) Py_RETURN_NONE;
        f->doc = PyUnicode_FromString(f->def->ml_doc);
        if (!f->doc) return nullptr;
    }
    return new_ref(f->doc);
}
// Deletion stores None and not null, since a null field would make get_doc bring back the text
// from ml_doc.
int set_doc(PyObject* self, PyObject* value, void*) {
    replace_field(as_function(self)->doc, value ? value : Py_None);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) { return new_ref(as_function(self)->globals); }
PyObject* get_code(PyObject* self, void*) { return new_ref(as_function(self)->code); }

// The new dict is stored before it is returned, so an item that a caller adds to f.__annotations__
// is still there on the next read.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return new_ref(f->annotations);
}
// Deleting the attribute and assigning None both empty the field, and the next read then makes a
// fresh dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    store_field(as_function(self)->annotations, Ref::share(value));
    return 0;
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: the module attribute of this qualified name.
    return new_ref(as_function(self)->qualname);
}

// Entries without a setter are read-only, and assigning to them raises AttributeError. The
// __dict__ entry uses the generic functions, which find the field through tp_dictoffset and create
// the dict when it is needed.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__self__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Writable with any object, unlike the name fields. T_OBJECT reads a null field as None.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- type ------------------------------------------------------------------

PyTypeObject function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix_function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_itemsize = 0,
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    // Not a base type: nothing may subclass it. As a method descriptor, calls
    // like obj.method() skip making a bound method, as for Python functions.
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = nullptr,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakreflist),
    .tp_methods = function_methods,
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};

PyTypeObject* shared_type = nullptr;  // owned; never released

}  // namespace

// Returns a borrowed reference, or null with an exception set. The first successful call settles
// the type for good: one already published in the support module is adopted, otherwise this
// module's own is made ready and published for others to find.
PyTypeObject* shared_function_type() {
    if (shared_type) return shared_type;
    PyObject* support = support_module();
    if (!support) return nullptr;
    const char* attribute = function_type.tp_name;
    Ref found(PyObject_GetAttrString(support, attribute));
    if (found) {
        if (!PyType_Check(found.borrow())) {
            PyErr_Format(PyExc_TypeError, "Shared function type %.200s is not a type object", attribute);
            return nullptr;
        }
        // function_new allocates with this type but writes through FunctionObject, so the instance
        // size has to match the record.
        if (reinterpret_cast<PyTypeObject*>(found.borrow())->tp_basicsize != function_type.tp_basicsize) {
            PyErr_Format(PyExc_TypeError, "Shared function type %.200s has the wrong size", attribute);
            return nullptr;
        }
        shared_type = reinterpret_cast<PyTypeObject*>(found.release());
        return shared_type;
    }
    // Only a missing attribute means that no type has been published yet; any other error goes to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    if (PyType_Ready(&function_type) < 0) return nullptr;
    if (PyObject_SetAttrString(support, attribute, reinterpret_cast<PyObject*>(&function_type)) < 0) return nullptr;
    // This reference is in addition to the one held by the support module, so the cached pointer
    // stays valid even if the attribute is removed there.
    shared_type = reinterpret_cast<PyTypeObject*>(new_ref(reinterpret_cast<PyObject*>(&function_type)));
    return shared_type;
}

// Returns a new reference, or null with an exception set. The function takes its own references to
// the objects passed in, and code may be null.
PyObject* function_new(const PyMethodDef* def, FunctionKind kind, PyObject* qualname, PyObject* module_name,
                       PyObject* globals, PyObject* code) {
    PyTypeObject* type = shared_function_type();
    if (!type) return nullptr;
    // Made before the record is allocated, so that nothing can fail once the record exists and no
    // half-filled one has to be torn down.
    Ref name(PyUnicode_InternFromString(def->ml_name));
    if (!name) return nullptr;
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) return nullptr;
    // A function that takes keywords is called through tp_call, which sees
    // the keyword dict as given: CPython's own vector conversion would refuse
    // a non-string key before the function could name itself in the error.
    f->vectorcall = takes_keywords(def) ? nullptr : function_vectorcall;
    // The allocation does not zero these fields, so each one is set here, including those that
    // start as null.
    f->def = def;
    f->kind = kind;
    f->name = name.release();
    f->qualname = new_ref(qualname);
    f->module = new_ref(module_name);
    f->doc = nullptr;
    f->globals = new_ref(globals);
    f->code = new_ref(code ? code : Py_None);
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    // Tracking comes last, because from here on the collector may traverse the object and read
    // every field in the table.
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

// varnames must be a tuple, as its size is read unchecked. It lists the parameters first and then
// other locals: for two parameters and one local, argcount is 2 and the number of locals passed on
// is 3.
PyObject* signature_code(const char* file, const char* name, int first_line, PyObject* varnames, int argcount,
                         int flags) {
    Ref filename(PyUnicode_FromString(file));
    Ref funcname(PyUnicode_FromString(name));
    Ref empty_bytes(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple(PyTuple_New(0));
    if (!filename || !funcname || !empty_bytes || !empty_tuple) return nullptr;
    PyObject* t = empty_tuple.borrow();
    // One empty bytes object serves as bytecode, line table and exception table, and one empty
    // tuple as constants, names, free and cell variables. The plain name also stands in as the
    // qualified name.
    return reinterpret_cast<PyObject*>(new_code(argcount, 0, 0, static_cast<int>(PyTuple_GET_SIZE(varnames)), 0, flags,
                                                empty_bytes.borrow(), t, t, varnames, t, t, filename.borrow(),
                                                funcname.borrow(), funcname.borrow(), first_line, empty_bytes.borrow(),
                                                empty_bytes.borrow()));
}

}  // namespace tarnix::runtime
