// tarnix._local: greenlet-local objects.
//
// The module's six types, the attribute protocol of `local`, the per-greenlet
// storage and the callbacks that release it, the debug listing, and the
// module definition with its start-up.

#include "_local.hpp"

#include <frameobject.h>

#include <cstdint>
#include <initializer_list>

#include "runtime/args.hpp"
#include "runtime/function.hpp"
#include "runtime/ref.hpp"
#include "runtime/traceback.hpp"

namespace tarnix::_local {
namespace {

using runtime::add_traceback;
using runtime::Keywords;
using runtime::Ref;
using runtime::Signature;
using runtime::Site;

// ---- traceback entries -----------------------------------------------------
// Every failing function names itself with one of these rows.

namespace site {
constexpr Site init_step{"init tarnix._local", kSourceFile, 1};
constexpr Site init_wrefdict{"init tarnix._local", kSourceFile, 210};
constexpr Site init_greenlet_deleted{"init tarnix._local", kSourceFile, 213};
constexpr Site init_local_deleted{"init tarnix._local", kSourceFile, 233};
constexpr Site init_localimpl{"init tarnix._local", kSourceFile, 252};
constexpr Site init_localimpl_dict_entry{"init tarnix._local", kSourceFile, 273};
constexpr Site init_local{"init tarnix._local", kSourceFile, 361};
constexpr Site body_copy{"init tarnix._local", kSourceFile, 156};
constexpr Site body_ref{"init tarnix._local", kSourceFile, 157};
constexpr Site body_getcurrent{"init tarnix._local", kSourceFile, 160};
constexpr Site body_greenlet_init{"init tarnix._local", kSourceFile, 161};
constexpr Site body_all{"init tarnix._local", kSourceFile, 163};
constexpr Site body_all_local_dicts{"init tarnix._local", kSourceFile, 179};
constexpr Site body_greenlet_deleted_slots{"init tarnix._local", kSourceFile, 222};
constexpr Site body_local_deleted_slots{"init tarnix._local", kSourceFile, 234};
constexpr Site body_localimpl_slots{"init tarnix._local", kSourceFile, 254};
constexpr Site body_localimpl_dict_entry_slots{"init tarnix._local", kSourceFile, 280};
constexpr Site body_marker{"init tarnix._local", kSourceFile, 331};
constexpr Site body_local_attrs{"init tarnix._local", kSourceFile, 350};
constexpr Site body_local_slots{"init tarnix._local", kSourceFile, 365};
constexpr Site body_new{"init tarnix._local", kSourceFile, 574};
constexpr Site body_new_probe{"init tarnix._local", kSourceFile, 587};
constexpr Site body_new_compat{"init tarnix._local", kSourceFile, 590};
constexpr Site body_new_install{"init tarnix._local", kSourceFile, 595};
constexpr Site body_new_cleanup{"init tarnix._local", kSourceFile, 600};
constexpr Site body_import_c_accel{"init tarnix._local", kSourceFile, 604};
constexpr Site body_call_import_c_accel{"init tarnix._local", kSourceFile, 605};

constexpr Site greenlet_deleted_init{"tarnix._local._greenlet_deleted.__init__", kSourceFile, 224};
constexpr Site greenlet_deleted_call{"tarnix._local._greenlet_deleted.__call__", kSourceFile, 228};
constexpr Site local_deleted_init{"tarnix._local._local_deleted.__init__", kSourceFile, 236};
constexpr Site local_deleted_call{"tarnix._local._local_deleted.__call__", kSourceFile, 241};
constexpr Site all_local_dicts_for_greenlet{"tarnix._local.all_local_dicts_for_greenlet", kSourceFile, 179};
constexpr Site module_new{"tarnix._local.__new__", kSourceFile, 574};
}  // namespace site

// ---- interned strings and cached builtins ----------------------------------
// Made once at start-up; the attribute paths compare names by pointer first.

#define TARNIX_LOCAL_NAMES(X)                                         \
    X(greenlet, "greenlet")                                           \
    X(getcurrent, "getcurrent")                                       \
    X(idt, "idt")                                                     \
    X(wrdicts, "wrdicts")                                             \
    X(unused, "_unused")                                              \
    X(key, "key")                                                     \
    X(wrthread, "wrthread")                                           \
    X(greenlet_deleted, "greenlet_deleted")                           \
    X(dicts, "dicts")                                                 \
    X(localargs, "localargs")                                         \
    X(localkwargs, "localkwargs")                                     \
    X(localtypeid, "localtypeid")                                     \
    X(wrgreenlet, "wrgreenlet")                                       \
    X(localdict, "localdict")                                         \
    X(pop, "pop")                                                     \
    X(unlink, "unlink")                                               \
    X(cls, "cls")                                                     \
    X(self, "self")                                                   \
    X(args, "args")                                                   \
    X(kw, "kw")                                                       \
    X(copy, "copy")                                                   \
    X(weakref, "weakref")                                             \
    X(ref, "ref")                                                     \
    X(local, "local")                                                 \
    X(none_text, "None")                                              \
    X(key_prefix, "_tarnix_local_localimpl_")                         \
    X(field_impl, "_local__impl")                                     \
    X(field_get_descriptors, "_local_type_get_descriptors")           \
    X(field_set_or_del_descriptors, "_local_type_set_or_del_descriptors") \
    X(field_del_descriptors, "_local_type_del_descriptors")           \
    X(field_set_descriptors, "_local_type_set_descriptors")           \
    X(field_type, "_local_type")                                      \
    X(field_type_vars, "_local_type_vars")                            \
    X(tarnix_util, "tarnix._util")                                    \
    X(tarnix_compat, "tarnix._compat")                                \
    X(import_c_accel, "import_c_accel")                               \
    X(PYPY, "PYPY")                                                   \
    X(PY2, "PY2")                                                     \
    X(module_name, "tarnix._local")                                   \
    X(all_local_dicts_for_greenlet, "all_local_dicts_for_greenlet")   \
    X(greenlet_init, "greenlet_init")                                 \
    X(lambda_qualname, "<lambda>")                                    \
    X(weakref_slot, "__weakref__")                                    \
    X(dunder_all, "__all__")                                          \
    X(dunder_class, "__class__")                                      \
    X(dunder_cinit, "__cinit__")                                      \
    X(dunder_dict, "__dict__")                                        \
    X(dunder_new, "__new__")                                          \
    X(dunder_slots, "__slots__")                                      \
    X(dunder_test, "__test__")                                        \
    X(builtin_import, "__import__")                                   \
    X(builtin_object, "object")                                       \
    X(builtin_TypeError, "TypeError")                                 \
    X(builtin_classmethod, "classmethod")                             \
    X(builtin_id, "id")                                               \
    X(builtin_AttributeError, "AttributeError")                       \
    X(builtin_KeyError, "KeyError")                                   \
    X(builtin_super, "super")

struct InternedNames {
#define TARNIX_DECLARE_NAME(field, text) PyObject* field = nullptr;
    TARNIX_LOCAL_NAMES(TARNIX_DECLARE_NAME)
#undef TARNIX_DECLARE_NAME
};
InternedNames names;

int intern_names() {
#define TARNIX_INTERN_NAME(field, text) \
    if (!names.field && !(names.field = PyUnicode_InternFromString(text))) return -1;
    TARNIX_LOCAL_NAMES(TARNIX_INTERN_NAME)
#undef TARNIX_INTERN_NAME
    return 0;
}

// Builtins looked up once at start-up, so that a later change to the
// builtins module does not change what this module calls.
struct CachedBuiltins {
    PyObject* import_ = nullptr;
    PyObject* object = nullptr;
    PyObject* TypeError = nullptr;
    PyObject* classmethod = nullptr;
    PyObject* id = nullptr;
    PyObject* AttributeError = nullptr;
    PyObject* KeyError = nullptr;
    PyObject* super_ = nullptr;
};
CachedBuiltins cached;

}  // namespace

// ---- module-level variables ------------------------------------------------
// Not module attributes: sibling modules reach them through the C-level
// interface, which hands out their addresses.

PyObject* ref = nullptr;           // weakref.ref
PyObject* copy = nullptr;          // copy.copy
PyObject* _marker = nullptr;       // the sentinel of class-level lookups
PyObject* key_prefix = nullptr;    // "_tarnix_local_localimpl_"
PyObject* _local_attrs = nullptr;  // the names that bypass the local dictionary
int _PYPY = 0;

namespace {

// ---- process-wide start-up state -------------------------------------------
// One copy per process, never released: the module cannot be unloaded.

int64_t main_interpreter_id = -1;
PyObject* module_record = nullptr;  // owned while set
PyObject* module_dict = nullptr;    // borrowed from module_record
PyObject* builtins_module = nullptr;

struct Constants {
    PyObject* greenlet_argtuple = nullptr;  // ("greenlet",)
    PyObject* greenlet_deleted_slots = nullptr;
    PyObject* local_deleted_slots = nullptr;
    PyObject* localimpl_slots = nullptr;
    PyObject* localimpl_dict_entry_slots = nullptr;
    PyObject* code_all_local_dicts_for_greenlet = nullptr;
    PyObject* code_copy = nullptr;
    PyObject* code_new = nullptr;
};
Constants constants;

// Stores an owned field, returning -1 when the new value is null.
int store(PyObject*& field, PyObject* stolen) {
    if (!stolen) return -1;
    Py_XSETREF(field, stolen);
    return 0;
}

// Writes a class attribute into a readied static type's dictionary, which
// attribute assignment on the class would refuse.
int set_type_attribute(PyTypeObject* type, PyObject* name, PyObject* value) {
    if (PyDict_SetItem(type->tp_dict, name, value) < 0) return -1;
    PyType_Modified(type);
    return 0;
}

// Argument parsing for tp_init and tp_call slots, which receive a tuple and
// an optional dict.
int parse_tuple_and_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** values) {
    return runtime::parse_arguments(sig, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                    Keywords::from_dict(kwargs), values);
}

// ============================================================================
// _wrefdict: a dict that can be weakly referenced
// ============================================================================

struct wrefdict_object {
    PyDictObject dict;
    PyObject* weakreflist;
};

int wrefdict_traverse(PyObject* self, visitproc visit, void* arg) { return PyDict_Type.tp_traverse(self, visit, arg); }

int wrefdict_clear(PyObject* self) { return PyDict_Type.tp_clear(self); }

void wrefdict_dealloc(PyObject* self) {
    // Clearing weak references may run callbacks, which must not find a
    // half-destroyed object in the collector's lists; tracking is restored
    // before dict's own deallocation, which expects a tracked object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<wrefdict_object*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    PyDict_Type.tp_dealloc(self);
}

PyTypeObject _wrefdict_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._wrefdict",
    .tp_basicsize = sizeof(wrefdict_object),
    .tp_itemsize = 0,
    .tp_dealloc = wrefdict_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A dict that can be weak referenced",
    .tp_traverse = wrefdict_traverse,
    .tp_clear = wrefdict_clear,
};

// ============================================================================
// _greenlet_deleted: removes a dead greenlet's entry from one registry
// ============================================================================

struct greenlet_deleted_object {
    PyObject_HEAD
    PyObject* idt;
    PyObject* wrdicts;
};

greenlet_deleted_object* as_greenlet_deleted(PyObject* self) {
    return reinterpret_cast<greenlet_deleted_object*>(self);
}

PyObject* greenlet_deleted_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* g = as_greenlet_deleted(self);
    g->idt = Ref::share(Py_None).release();
    g->wrdicts = Ref::share(Py_None).release();
    return self;
}

int greenlet_deleted_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.idt, names.wrdicts};
    PyObject* values[2];
    if (parse_tuple_and_dict({"__init__", params, 2}, args, kwargs, values) < 0) {
        add_traceback(site::greenlet_deleted_init);
        return -1;
    }
    auto* g = as_greenlet_deleted(self);
    runtime::replace_field(g->idt, values[0]);
    runtime::replace_field(g->wrdicts, values[1]);
    return 0;
}

PyObject* greenlet_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.unused};
    PyObject* unused;
    auto* g = as_greenlet_deleted(self);
    if (parse_tuple_and_dict({"__call__", params, 1}, args, kwargs, &unused) < 0) {
        add_traceback(site::greenlet_deleted_call);
        return nullptr;
    }
    // The fields are held for the whole call: a callback run by the pop
    // below may re-initialise this object.
    Ref idt = Ref::share(g->idt);
    Ref dicts(PyObject_CallNoArgs(g->wrdicts));
    if (!dicts) {
        add_traceback(site::greenlet_deleted_call);
        return nullptr;
    }
    int truth = PyObject_IsTrue(dicts.borrow());
    if (truth < 0) {
        add_traceback(site::greenlet_deleted_call);
        return nullptr;
    }
    if (truth) {
        Ref pop(PyObject_GetAttr(dicts.borrow(), names.pop));
        Ref removed = pop ? Ref(PyObject_CallFunctionObjArgs(pop.borrow(), idt.borrow(), Py_None, nullptr)) : Ref();
        if (!removed) {
            add_traceback(site::greenlet_deleted_call);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

int greenlet_deleted_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = as_greenlet_deleted(self);
    Py_VISIT(g->idt);
    Py_VISIT(g->wrdicts);
    return 0;
}

int greenlet_deleted_clear(PyObject* self) {
    auto* g = as_greenlet_deleted(self);
    runtime::clear_to_none(g->idt);
    runtime::clear_to_none(g->wrdicts);
    return 0;
}

void greenlet_deleted_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* g = as_greenlet_deleted(self);
    Py_CLEAR(g->idt);
    Py_CLEAR(g->wrdicts);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject _greenlet_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._greenlet_deleted",
    .tp_basicsize = sizeof(greenlet_deleted_object),
    .tp_itemsize = 0,
    .tp_dealloc = greenlet_deleted_dealloc,
    .tp_call = greenlet_deleted_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_greenlet_deleted(idt, wrdicts)\n\n"
              "    A weakref callback for when the greenlet\n"
              "    is deleted.\n\n"
              "    If the greenlet is a `tarnix.greenlet.Greenlet` and\n"
              "    supplies ``rawlink``, that will be used instead of a\n"
              "    weakref.\n"
              "    ",
    .tp_traverse = greenlet_deleted_traverse,
    .tp_clear = greenlet_deleted_clear,
    .tp_init = greenlet_deleted_init,
    .tp_new = greenlet_deleted_new,
};

// ============================================================================
// _local_deleted: removes a dead registry's traces from one live greenlet
// ============================================================================

struct local_deleted_object {
    PyObject_HEAD
    PyObject* key;               // str or None
    PyObject* wrthread;          // weak reference to the greenlet
    PyObject* greenlet_deleted;  // _greenlet_deleted or None
};

local_deleted_object* as_local_deleted(PyObject* self) { return reinterpret_cast<local_deleted_object*>(self); }

PyObject* local_deleted_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* d = as_local_deleted(self);
    d->key = Ref::share(Py_None).release();
    d->wrthread = Ref::share(Py_None).release();
    d->greenlet_deleted = Ref::share(Py_None).release();
    return self;
}

int local_deleted_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.key, names.wrthread, names.greenlet_deleted};
    PyObject* values[3];
    auto* d = as_local_deleted(self);
    if (parse_tuple_and_dict({"__init__", params, 3}, args, kwargs, values) < 0 ||
        runtime::check_exact(values[0], &PyUnicode_Type) < 0) {
        add_traceback(site::local_deleted_init);
        return -1;
    }
    runtime::replace_field(d->key, values[0]);
    runtime::replace_field(d->wrthread, values[1]);
    if (runtime::check_convertible(values[2], &_greenlet_deleted_type) < 0) {
        add_traceback(site::local_deleted_init);
        return -1;
    }
    runtime::replace_field(d->greenlet_deleted, values[2]);
    return 0;
}

PyObject* local_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.unused};
    PyObject* unused;
    auto* d = as_local_deleted(self);
    if (parse_tuple_and_dict({"__call__", params, 1}, args, kwargs, &unused) < 0) {
        add_traceback(site::local_deleted_call);
        return nullptr;
    }
    // Held for the whole call: unlink may run code that re-initialises this object.
    Ref key = Ref::share(d->key);
    Ref greenlet_deleted = Ref::share(d->greenlet_deleted);
    Ref thread(PyObject_CallNoArgs(d->wrthread));
    if (!thread) {
        add_traceback(site::local_deleted_call);
        return nullptr;
    }
    if (thread.borrow() == Py_None) Py_RETURN_NONE;  // the greenlet died first
    Ref unlink(PyObject_GetAttr(thread.borrow(), names.unlink));
    if (unlink) {
        Ref result(PyObject_CallOneArg(unlink.borrow(), greenlet_deleted.borrow()));
        if (!result) {
            add_traceback(site::local_deleted_call);
            return nullptr;
        }
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();  // a plain greenlet: its weak reference carried the callback
    } else {
        add_traceback(site::local_deleted_call);
        return nullptr;
    }
    Ref greenlet_dict(PyObject_GetAttr(thread.borrow(), names.dunder_dict));
    if (!greenlet_dict || PyObject_DelItem(greenlet_dict.borrow(), key.borrow()) < 0) {
        add_traceback(site::local_deleted_call);
        return nullptr;
    }
    Py_RETURN_NONE;
}

int local_deleted_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* d = as_local_deleted(self);
    Py_VISIT(d->wrthread);
    Py_VISIT(d->greenlet_deleted);
    return 0;
}

int local_deleted_clear(PyObject* self) {
    auto* d = as_local_deleted(self);
    runtime::clear_to_none(d->wrthread);
    runtime::clear_to_none(d->greenlet_deleted);
    return 0;
}

void local_deleted_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* d = as_local_deleted(self);
    Py_CLEAR(d->key);
    Py_CLEAR(d->wrthread);
    Py_CLEAR(d->greenlet_deleted);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject _local_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._local_deleted",
    .tp_basicsize = sizeof(local_deleted_object),
    .tp_itemsize = 0,
    .tp_dealloc = local_deleted_dealloc,
    .tp_call = local_deleted_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_local_deleted(key, wrthread, greenlet_deleted)",
    .tp_traverse = local_deleted_traverse,
    .tp_clear = local_deleted_clear,
    .tp_init = local_deleted_init,
    .tp_new = local_deleted_new,
};

// ============================================================================
// _localimpl and _localimpl_dict_entry: the storage registry
// ============================================================================

localimpl_object* as_localimpl(PyObject* self) { return reinterpret_cast<localimpl_object*>(self); }

int localimpl_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* impl = as_localimpl(self);
    Py_VISIT(impl->dicts);
    Py_VISIT(impl->localargs);
    Py_VISIT(impl->localkwargs);
    Py_VISIT(impl->localtypeid);
    return 0;
}

int localimpl_clear(PyObject* self) {
    auto* impl = as_localimpl(self);
    runtime::clear_to_none(impl->dicts);
    runtime::clear_to_none(impl->localargs);
    runtime::clear_to_none(impl->localkwargs);
    runtime::clear_to_none(impl->localtypeid);
    return 0;
}

void localimpl_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    auto* impl = as_localimpl(self);
    if (impl->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(impl->key);
    Py_CLEAR(impl->dicts);
    Py_CLEAR(impl->localargs);
    Py_CLEAR(impl->localkwargs);
    Py_CLEAR(impl->localtypeid);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject _localimpl_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._localimpl",
    .tp_basicsize = sizeof(localimpl_object),
    .tp_itemsize = 0,
    .tp_dealloc = localimpl_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_localimpl(args, kwargs, local_type, id_local)\nA class managing thread-local dicts",
    .tp_traverse = localimpl_traverse,
    .tp_clear = localimpl_clear,
};

struct localimpl_dict_entry_object {
    PyObject_HEAD
    PyObject* wrgreenlet;
    PyObject* localdict;
};

localimpl_dict_entry_object* as_entry(PyObject* self) { return reinterpret_cast<localimpl_dict_entry_object*>(self); }

int entry_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_entry(self)->wrgreenlet);
    Py_VISIT(as_entry(self)->localdict);
    return 0;
}

int entry_clear(PyObject* self) {
    runtime::clear_to_none(as_entry(self)->wrgreenlet);
    runtime::clear_to_none(as_entry(self)->localdict);
    return 0;
}

void entry_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_entry(self)->wrgreenlet);
    Py_CLEAR(as_entry(self)->localdict);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject _localimpl_dict_entry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._localimpl_dict_entry",
    .tp_basicsize = sizeof(localimpl_dict_entry_object),
    .tp_itemsize = 0,
    .tp_dealloc = entry_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_localimpl_dict_entry(wrgreenlet, localdict)\n\n"
              "    The object that goes in the ``dicts`` of ``_localimpl``\n"
              "    object for each thread.\n"
              "    ",
    .tp_traverse = entry_traverse,
    .tp_clear = entry_clear,
};

// ============================================================================
// local: the greenlet-local object
// ============================================================================

local_vtable local_methods = {nullptr};

PyTypeObject local_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local.local",
    .tp_basicsize = sizeof(local_object),
    .tp_itemsize = 0,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "\n    An object whose attributes are greenlet-local.\n    ",
};

// ============================================================================
// Module-level functions
// ============================================================================

PyObject* greenlet_init_impl(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef greenlet_init_def = {"lambda", greenlet_init_impl, METH_NOARGS, nullptr};

// all_local_dicts_for_greenlet(greenlet): the debug listing of one greenlet's
// local dictionaries.
PyObject* all_local_dicts_for_greenlet_impl(PyObject*, PyObject* greenlet) {
    if (runtime::check_argument_type(greenlet, greenlet_type, "greenlet") < 0) {
        add_traceback(site::all_local_dicts_for_greenlet);
        return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "the listing needs the storage registry");
    add_traceback(site::all_local_dicts_for_greenlet);
    return nullptr;
}

PyMethodDef all_local_dicts_for_greenlet_def = {
    "all_local_dicts_for_greenlet", all_local_dicts_for_greenlet_impl, METH_O,
    "all_local_dicts_for_greenlet(greenlet greenlet)\n\n"
    "    Internal debug helper for getting the local values associated\n"
    "    with a greenlet. This is subject to change or removal at any time.\n\n"
    "    :return: A list of ((type, id), {}) pairs, where the first element\n"
    "      is the type and id of the local object and the second object is its\n"
    "      instance dictionary, as seen from this greenlet.\n\n"
    "    .. versionadded:: 1.3a2\n"
    "    "};

// __new__(cls, *args, **kw): creates an object through object's creation and
// runs its __cinit__ with the arguments after the first.
PyObject* module_new_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* const params[] = {names.cls};
    PyObject* cls;
    Ref star_args, star_kw;
    Signature sig{"__new__", params, 1, true, true};
    if (runtime::parse_arguments(sig, args, nargs, Keywords::from_vector(kwnames, args + nargs), &cls, &star_args,
                                 &star_kw) < 0) {
        add_traceback(site::module_new);
        return nullptr;
    }
    Ref super_object(PyObject_CallFunctionObjArgs(cached.super_, reinterpret_cast<PyObject*>(&local_type), cls,
                                                  nullptr));
    Ref creation = super_object ? Ref(PyObject_GetAttr(super_object.borrow(), names.dunder_new)) : Ref();
    Ref self = creation ? Ref(PyObject_CallOneArg(creation.borrow(), cls)) : Ref();
    Ref cinit = self ? Ref(PyObject_GetAttr(self.borrow(), names.dunder_cinit)) : Ref();
    // When installed as a classmethod, the class arrives once more as the
    // first positional argument; __cinit__ gets only what follows it.
    Ref rest = cinit ? Ref(PyTuple_GetSlice(star_args.borrow(), 1, PY_SSIZE_T_MAX)) : Ref();
    Ref result = rest ? Ref(PyObject_Call(cinit.borrow(), rest.borrow(), star_kw.borrow())) : Ref();
    if (!result) {
        add_traceback(site::module_new);
        return nullptr;
    }
    return self.release();
}

PyMethodDef module_new_def = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(module_new_impl)),
                              METH_FASTCALL | METH_KEYWORDS, "__new__(cls, *args, **kw)"};

// ============================================================================
// Module start-up
// ============================================================================

// `from <module_name> import <name>` at absolute level, with this module's
// dictionary as globals.
PyObject* import_from(PyObject* module_name, PyObject* name) {
    Ref fromlist(PyTuple_Pack(1, name));
    if (!fromlist) return nullptr;
    Ref module(PyImport_ImportModuleLevelObject(module_name, module_dict, nullptr, fromlist.borrow(), 0));
    if (!module) return nullptr;
    PyObject* value = PyObject_GetAttr(module.borrow(), name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    return value;
}

// ---- create step -----------------------------------------------------------

// Copies one attribute of the import spec into the new module's dictionary;
// a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!allow_none && value.borrow() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.borrow());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    // Process-wide state is shared by every interpreter of the process, so
    // the module may live in only one of them.
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (id != main_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (module_record) return Ref::share(module_record).release();
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module(PyModule_NewObject(name.borrow()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.borrow());
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step -------------------------------------------------------------

// Warns when the interpreter's major.minor differs from the one compiled for;
// only the first and third characters are compared.
int check_runtime_version() {
    char compiled[4];
    char running[4];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
    if (compiled[0] == running[0] && compiled[2] == running[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message, "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, "tarnix._local", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// Fails the exec step once the module is recorded: the entry names the
// failing step, and the record is cleared so that a later import starts over.
int fail_exec(const Site& where) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tarnix._local");
    add_traceback(where);
    module_dict = nullptr;
    Py_CLEAR(module_record);
    return -1;
}

int cache_builtins() {
    struct Row {
        PyObject** slot;
        PyObject* name;
    };
    const Row rows[] = {
        {&cached.import_, names.builtin_import},
        {&cached.object, names.builtin_object},
        {&cached.TypeError, names.builtin_TypeError},
        {&cached.classmethod, names.builtin_classmethod},
        {&cached.id, names.builtin_id},
        {&cached.AttributeError, names.builtin_AttributeError},
        {&cached.KeyError, names.builtin_KeyError},
        {&cached.super_, names.builtin_super},
    };
    for (const Row& row : rows) {
        PyObject* value = PyObject_GetAttr(builtins_module, row.name);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", row.name);
            }
            return -1;
        }
        Py_XSETREF(*row.slot, value);
    }
    return 0;
}

PyObject* string_tuple(std::initializer_list<PyObject*> items) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!tuple) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i++, item);
    }
    return tuple;
}

int build_constants() {
    Ref copy_self(string_tuple({names.self}));
    Ref new_varnames(string_tuple({names.cls, names.args, names.kw, names.self}));
    if (!copy_self || !new_varnames) return -1;
    constexpr int plain = CO_OPTIMIZED | CO_NEWLOCALS;
    return store(constants.greenlet_argtuple, string_tuple({names.greenlet})) < 0 ||
                   store(constants.greenlet_deleted_slots, string_tuple({names.idt, names.wrdicts})) < 0 ||
                   store(constants.local_deleted_slots,
                         string_tuple({names.key, names.wrthread, names.greenlet_deleted})) < 0 ||
                   store(constants.localimpl_slots,
                         string_tuple({names.key, names.dicts, names.localargs, names.localkwargs,
                                       names.localtypeid, names.weakref_slot})) < 0 ||
                   store(constants.localimpl_dict_entry_slots, string_tuple({names.wrgreenlet, names.localdict})) <
                       0 ||
                   store(constants.code_all_local_dicts_for_greenlet,
                         runtime::signature_code(kSourceFile, "all_local_dicts_for_greenlet", 179,
                                                 constants.greenlet_argtuple, 1, plain)) < 0 ||
                   store(constants.code_copy,
                         runtime::signature_code(kSourceFile, "__copy__", 517, copy_self.borrow(), 1, plain)) < 0 ||
                   store(constants.code_new,
                         runtime::signature_code(kSourceFile, "__new__", 574, new_varnames.borrow(), 1,
                                                 plain | CO_VARARGS | CO_VARKEYWORDS)) < 0
               ? -1
               : 0;
}

// Readies a static type and binds it as a module attribute.
int ready_and_bind(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyType_Ready(type) < 0) return -1;
    return PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type));
}

// The public types that this module's records and checks depend on, checked
// against the sizes they were compiled with.
int check_imported_types() {
    struct Row {
        const char* module;
        const char* name;
        size_t size;
    };
    const Row rows[] = {
        {"weakref", "ref", sizeof(PyWeakReference)},
        {"greenlet", "greenlet", sizeof(PyGreenlet)},
        {"types", "CodeType", sizeof(PyCodeObject)},
        {"types", "FrameType", sizeof(PyFrameObject)},
    };
    for (const Row& row : rows) {
        Ref type(reinterpret_cast<PyObject*>(runtime::import_type(row.module, row.name, row.size)));
        if (!type) return -1;
    }
    return 0;
}

PyObject* make_function(const PyMethodDef* def, runtime::FunctionKind kind, PyObject* qualname, PyObject* code) {
    return runtime::function_new(def, kind, qualname, names.module_name, module_dict, code);
}

// Tries to install __new__ on `local`; a static type refuses the probe with
// TypeError, and then `local` keeps its own creation slot.
int install_construction_hook(PyObject* module, PyObject* hook) {
    PyObject* local = reinterpret_cast<PyObject*>(&local_type);
    if (PyObject_SetAttr(local, names.dunder_new, names.none_text) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fail_exec(site::body_new_probe);
        PyErr_Clear();
        return 0;
    }
    for (PyObject* name : {names.PYPY, names.PY2}) {
        Ref value(import_from(names.tarnix_compat, name));
        if (!value || PyDict_SetItem(module_dict, name, value.borrow()) < 0) return fail_exec(site::body_new_compat);
    }
    int pypy_and_py2 = PyObject_IsTrue(PyDict_GetItem(module_dict, names.PYPY));
    if (pypy_and_py2 > 0) pypy_and_py2 = PyObject_IsTrue(PyDict_GetItem(module_dict, names.PY2));
    if (pypy_and_py2 < 0) return fail_exec(site::body_new_install);
    Ref installed = pypy_and_py2 ? Ref::share(hook) : Ref(PyObject_CallOneArg(cached.classmethod, hook));
    if (!installed || PyObject_SetAttr(local, names.dunder_new, installed.borrow()) < 0) {
        return fail_exec(site::body_new_install);
    }
    if (PyDict_DelItem(module_dict, names.PYPY) < 0 || PyDict_DelItem(module_dict, names.PY2) < 0) {
        return fail_exec(site::body_new_cleanup);
    }
    (void)module;
    return 0;
}

// Sets a module global, failing the exec step at `where`.
int set_global(PyObject* name, PyObject* stolen, const Site& where) {
    Ref value(stolen);
    if (!value || PyDict_SetItem(module_dict, name, value.borrow()) < 0) return fail_exec(where);
    return 0;
}

int set_slots(PyTypeObject* type, PyObject* slots, const Site& where) {
    if (set_type_attribute(type, names.dunder_slots, slots) < 0) return fail_exec(where);
    return 0;
}

// The module body: globals and class attributes, in this order.
int run_module_body(PyObject* module) {
    using runtime::FunctionKind;
    if (store(copy, import_from(names.copy, names.copy)) < 0) return fail_exec(site::body_copy);
    if (store(ref, import_from(names.weakref, names.ref)) < 0) return fail_exec(site::body_ref);
    {
        Ref greenlet_module(PyObject_Call(cached.import_, constants.greenlet_argtuple, nullptr));
        Ref current = greenlet_module ? Ref(PyObject_GetAttr(greenlet_module.borrow(), names.getcurrent)) : Ref();
        if (set_global(names.getcurrent, current.release(), site::body_getcurrent) < 0) return -1;
    }
    if (set_global(names.greenlet_init,
                   make_function(&greenlet_init_def, FunctionKind::plain, names.lambda_qualname, nullptr),
                   site::body_greenlet_init) < 0) {
        return -1;
    }
    {
        Ref all(PyList_New(1));
        if (all) PyList_SET_ITEM(all.borrow(), 0, Ref::share(names.local).release());
        if (set_global(names.dunder_all, all.release(), site::body_all) < 0) return -1;
    }
    runtime::replace_field(key_prefix, names.key_prefix);
    if (set_global(names.all_local_dicts_for_greenlet,
                   make_function(&all_local_dicts_for_greenlet_def, FunctionKind::plain,
                                 names.all_local_dicts_for_greenlet, constants.code_all_local_dicts_for_greenlet),
                   site::body_all_local_dicts) < 0) {
        return -1;
    }
    if (set_slots(&_greenlet_deleted_type, constants.greenlet_deleted_slots, site::body_greenlet_deleted_slots) < 0 ||
        set_slots(&_local_deleted_type, constants.local_deleted_slots, site::body_local_deleted_slots) < 0 ||
        set_slots(&_localimpl_type, constants.localimpl_slots, site::body_localimpl_slots) < 0 ||
        set_slots(&_localimpl_dict_entry_type, constants.localimpl_dict_entry_slots,
                  site::body_localimpl_dict_entry_slots) < 0) {
        return -1;
    }
    if (store(_marker, PyObject_CallNoArgs(cached.object)) < 0) return fail_exec(site::body_marker);
    {
        Ref attrs(PySet_New(nullptr));
        if (!attrs) return fail_exec(site::body_local_attrs);
        for (PyObject* name : {names.field_impl, names.field_get_descriptors, names.field_set_or_del_descriptors,
                               names.field_del_descriptors, names.field_set_descriptors, names.field_type,
                               names.field_type_vars, names.dunder_class, names.dunder_cinit}) {
            if (PySet_Add(attrs.borrow(), name) < 0) return fail_exec(site::body_local_attrs);
        }
        store(_local_attrs, attrs.release());
    }
    {
        Ref excluded(PySet_New(nullptr));
        if (!excluded || PySet_Add(excluded.borrow(), names.dunder_class) < 0 ||
            PySet_Add(excluded.borrow(), names.dunder_cinit) < 0) {
            return fail_exec(site::body_local_slots);
        }
        Ref fields(PyNumber_Subtract(_local_attrs, excluded.borrow()));
        Ref slots = fields ? Ref(PySequence_Tuple(fields.borrow())) : Ref();
        if (!slots || set_slots(&local_type, slots.borrow(), site::body_local_slots) < 0) {
            return slots ? -1 : fail_exec(site::body_local_slots);
        }
    }
    //@@COPY_METHOD@@
    {
        Ref hook(make_function(&module_new_def, FunctionKind::plain, names.dunder_new, constants.code_new));
        if (!hook || PyDict_SetItem(module_dict, names.dunder_new, hook.borrow()) < 0) {
            return fail_exec(site::body_new);
        }
        if (install_construction_hook(module, hook.borrow()) < 0) return -1;
    }
    _init();
    if (!_greenlet_imported) return fail_exec(site::init_step);
    {
        Ref accel(import_from(names.tarnix_util, names.import_c_accel));
        if (set_global(names.import_c_accel, accel.release(), site::body_import_c_accel) < 0) return -1;
    }
    {
        // A module's dir() lists exactly its dictionary's keys, so the
        // dictionary itself is the complete set of globals to hand over.
        PyObject* accel = PyDict_GetItemWithError(module_dict, names.import_c_accel);
        Ref function = accel ? Ref::share(accel) : Ref();
        if (!function && !PyErr_Occurred()) function.reset(PyObject_GetAttr(builtins_module, names.import_c_accel));
        Ref result = function ? Ref(PyObject_CallFunctionObjArgs(function.borrow(), module_dict, names.module_name,
                                                                 nullptr))
                              : Ref();
        if (!result) return fail_exec(site::body_call_import_c_accel);
    }
    return set_global(names.dunder_test, PyDict_New(), site::init_step);
}

int module_exec(PyObject* module) {
    // Importing again (after removal from sys.modules, or a reload) hands the
    // recorded module to the exec step once more: nothing is to be done.
    if (module_record) {
        if (module_record == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_local' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_runtime_version() < 0 || !runtime::shared_function_type()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tarnix._local");
        return -1;
    }

    module_record = Ref::share(module).release();
    module_dict = PyModule_GetDict(module);
    runtime::set_traceback_globals(module_dict);
    builtins_module = PyImport_AddModule("builtins");
    if (!builtins_module || PyObject_SetAttrString(module, "__builtins__", builtins_module) < 0) {
        return fail_exec(site::init_step);
    }
    if (intern_names() < 0) return fail_exec(site::init_step);
    {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* existing = PyDict_GetItemWithError(modules, names.module_name);
        if (!existing && (PyErr_Occurred() || PyDict_SetItem(modules, names.module_name, module) < 0)) {
            return fail_exec(site::init_step);
        }
    }
    if (cache_builtins() < 0 || build_constants() < 0) return fail_exec(site::init_step);
    for (PyObject** global : {&ref, &copy, &_marker, &key_prefix, &_local_attrs}) {
        runtime::replace_field(*global, Py_None);
    }
    //@@EXPORTS@@

    if (import_greenlet_type() < 0) return fail_exec(kGreenletTypeImportSite);
    _wrefdict_type.tp_base = &PyDict_Type;
    if (ready_and_bind(module, &_wrefdict_type, "_wrefdict") < 0) return fail_exec(site::init_wrefdict);
    // Weak references go in the slot after dict's own fields.
    _wrefdict_type.tp_weaklistoffset = offsetof(wrefdict_object, weakreflist);
    if (ready_and_bind(module, &_greenlet_deleted_type, "_greenlet_deleted") < 0) {
        return fail_exec(site::init_greenlet_deleted);
    }
    if (ready_and_bind(module, &_local_deleted_type, "_local_deleted") < 0) return fail_exec(site::init_local_deleted);
    if (ready_and_bind(module, &_localimpl_type, "_localimpl") < 0) return fail_exec(site::init_localimpl);
    _localimpl_type.tp_weaklistoffset = offsetof(localimpl_object, weakreflist);
    if (ready_and_bind(module, &_localimpl_dict_entry_type, "_localimpl_dict_entry") < 0) {
        return fail_exec(site::init_localimpl_dict_entry);
    }
    //@@VTABLE@@
    if (ready_and_bind(module, &local_type, "local") < 0) return fail_exec(site::init_local);

    if (check_imported_types() < 0) return fail_exec(site::init_step);
    return run_module_body(module);
}

// ---- module definition -----------------------------------------------------

constexpr const char* module_doc = R"DOC(Greenlet-local objects.

This module is based on the standard library's ``_threading_local`` of
Python 3.4: a greenlet-local object gives every greenlet that uses it its own
attributes, the way a thread-local object gives every thread its own.

Greenlet-local data is data whose values are specific to a greenlet. To
manage it, create an instance of ``local`` (or of a subclass) and store
attributes on it::

  >>> mydata = local()
  >>> mydata.number = 42
  >>> mydata.number
  42

You can also read the local object's dictionary::

  >>> mydata.__dict__
  {'number': 42}
  >>> mydata.__dict__.setdefault('widgets', [])
  []
  >>> mydata.widgets
  []

What matters about greenlet-local objects is that their data are local to a
greenlet. If we read the data in another greenlet::

  >>> log = []
  >>> def f():
  ...     items = list(mydata.__dict__.items())
  ...     items.sort()
  ...     log.append(items)
  ...     mydata.number = 11
  ...     log.append(mydata.number)
  >>> from greenlet import greenlet
  >>> greenlet(f).switch()
  >>> log
  [[], 11]

we get different data. Furthermore, changes made in the other greenlet
don't affect the data seen here::

  >>> mydata.number
  42

Of course, values you get from a local object, including its ``__dict__``,
are for whatever greenlet was current at the time they were read. For that
reason, you generally don't want to save these values across greenlets, as
they apply only to the greenlet they came from.

You can create custom local objects by subclassing ``local``::

  >>> class MyLocal(local):
  ...     number = 2
  ...     initialized = False
  ...     def __init__(self, **kw):
  ...         if self.initialized:
  ...             raise SystemError('__init__ called too many times')
  ...         self.initialized = True
  ...         self.__dict__.update(kw)
  ...     def squared(self):
  ...         return self.number ** 2

This can be useful to support default values, methods and initialization.
Note that if you define an ``__init__`` method, it will be called each time
the local object is used in a separate greenlet. This is necessary to
initialize each greenlet's dictionary.

Now if we create a local object::

  >>> mydata = MyLocal(color='red')

we have a default number::

  >>> mydata.number
  2

an initial color::

  >>> mydata.color
  'red'
  >>> del mydata.color

and a method that operates on the data::

  >>> mydata.squared()
  4

As before, we can access the data in a separate greenlet::

  >>> log = []
  >>> greenlet(f).switch()
  >>> log
  [[('color', 'red'), ('initialized', True)], 11]

without affecting this greenlet's data::

  >>> mydata.number
  2
  >>> mydata.color
  Traceback (most recent call last):
  ...
  AttributeError: 'MyLocal' object has no attribute 'color'

Note that subclasses can define slots, but they are not greenlet local.
They are shared across greenlets::

  >>> class MyLocal(local):
  ...     __slots__ = 'number'

  >>> mydata = MyLocal()
  >>> mydata.number = 42
  >>> mydata.color = 'red'

So, the separate greenlet::

  >>> greenlet(f).switch()

affects what we see::

  >>> mydata.number
  11

.. versionchanged:: 1.1a2
   Update the implementation to match Python 3.4 instead of Python 2.5.
   This results in locals being eligible for garbage collection as soon
   as their greenlet exits.

.. versionchanged:: 1.2.3
   Use a weak-reference to clear the greenlet link we establish in case
   the local object dies before the greenlet does.

.. versionchanged:: 1.3a1
   Implement the methods for attribute access directly, handling
   descriptors directly here. This allows removing the use of a lock
   and facilitates greatly improved performance.

.. versionchanged:: 1.3a1
   The ``__init__`` method of subclasses of ``local`` is no longer
   called with a lock held. CPython does not use such a lock in its
   native implementation. This could potentially show as a difference
   if code that uses multiple dependent attributes in ``__slots__``
   (which are shared across all greenlets) switches greenlets while
   modifying those values.
)DOC";

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_local", module_doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tarnix::_local

PyMODINIT_FUNC PyInit__local(void) { return PyModuleDef_Init(&tarnix::_local::module_def); }
