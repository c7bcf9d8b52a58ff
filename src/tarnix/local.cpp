// tarnix._local: greenlet-local objects.
//
// The module's six types, the attribute protocol of `local`, the per-greenlet
// storage and the callbacks that release it, the debug listing, and the
// module definition with its start-up. What is generic (record slots,
// descriptor calls, CPython's version differences) is in runtime/, the
// structures that only make it faster or smaller in runtime/speed/.
//
// ---- the map ---------------------------------------------------------------
//
// The records, and who holds whom (=> strongly, -> weakly):
//
//   local ........ => _localimpl (the registry), => its class, => five name
//                     sets of that class (the names with __get__, with
//                     __set__ or __delete__, with __delete__, with __set__,
//                     and all of dir(class)), taken when it was made
//   _localimpl ... => key (str "_tarnix_local_localimpl_<id>"), => dicts,
//                     => localargs, localkwargs (the constructor's), and
//                     => localtypeid ((type, id(local))); no reference from
//                     its memo of the last lookup
//   dicts ........ a _wrefdict (a dict that can be weakly referenced):
//                     id(greenlet) => _localimpl_dict_entry
//   entry ........ -> the greenlet (wrgreenlet), => the local dictionary
//   greenlet ..... its own __dict__[key] => wrlocal, a weak reference -> the
//                     registry
//
// Two callbacks undo the link, whichever side dies first:
//
//   _greenlet_deleted(idt, wrdicts) is the callback of wrgreenlet (or, for a
//     greenlet with `rawlink`, linked to it); when the greenlet dies it pops
//     dicts[idt], freeing the entry and the greenlet's values.
//   _local_deleted(key, wrthread, greenlet_deleted) is the callback of
//     wrlocal; when the registry dies it removes key from the greenlet's
//     __dict__ and, for a greenlet with `unlink`, unlinks greenlet_deleted.
//
// A greenlet's first use of a local (_localimpl_create_dict): a new dict;
// wrdicts (no callback); _greenlet_deleted(id, wrdicts); `rawlink` looked up
// on the greenlet and called with it, or else wrgreenlet carries it;
// _local_deleted(key, wrgreenlet, greenlet_deleted); wrlocal carrying it,
// stored in the greenlet's __dict__ under key; the entry (wrgreenlet, dict)
// stored in dicts under the id. For a subclass, __init__ then runs with the
// construction arguments while the KeyError of the missing entry is handled.
//
// Death, greenlet first: wrgreenlet's callback (or the greenlet's link) runs
// _greenlet_deleted, which pops the entry; the greenlet's __dict__, and with
// it wrlocal and _local_deleted, goes with the greenlet. Local first: the
// local frees the registry, whose weak references run every live greenlet's
// _local_deleted (key removed from its __dict__, `unlink` called), then
// dicts goes, with every entry and dictionary, and wrdicts dies.
//
// The call path: local_getattro, local_setattro and local_cinit (the type's
// slots) decide by the name sets and the class's descriptors, and reach the
// greenlet's values through fetch_dict: the memo's answer while nothing has
// switched (fetch_dict_from_memo), else getcurrent() and dicts[id]
// (fetch_dict_by_lookup), else the first use (fetch_dict_first_use), which
// calls _localimpl_create_dict. _local_get_dict is fetch_dict as the C-level
// interface hands it out.
//
// Traceback entries name this file with the line numbers of the module's
// published interface (the `site` table below), the same on every build;
// they are not lines of this file.
//
// ---- failure exits ---------------------------------------------------------
//
// A function that can fail returns from the failing step at once, with
// `if (!x) return fail(site::f);`. `fail` adds the function's traceback
// entry (its row of the `site` table, plus the C++ line of that very
// statement when tracebacks show C++ lines) and converts to the failure value
// of the function's return type: null, an empty `Ref` or -1. Helpers that
// only set an exception leave the entry to the function that calls them.
// Anything that must be put back on the way out (the exception being
// handled, say) is put back by a destructor, so that every early return is
// safe. Ownership follows runtime/ref.hpp.

#include "_local.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <source_location>
#include <utility>

#include "runtime/speed/address_ints.hpp"
#include "runtime/args.hpp"
#include "runtime/attributes.hpp"
#include "runtime/descriptors.hpp"
#include "runtime/dict_pop.hpp"
#include "runtime/speed/dict_version.hpp"
#include "runtime/fields.hpp"
#include "runtime/speed/known_hash.hpp"
#include "runtime/function.hpp"
#include "runtime/handled_exception.hpp"
#include "runtime/interpreter.hpp"
#include "runtime/record_sizes.hpp"
#include "runtime/records.hpp"
#include "runtime/ref.hpp"
#include "runtime/speed/set_probe.hpp"
#include "runtime/speed/shallow_release.hpp"
#include "runtime/speed/sparse_dicts.hpp"
#include "runtime/speed/str_keys.hpp"
#include "runtime/speed/switch_stamp.hpp"
#include "runtime/traceback.hpp"
#include "runtime/speed/type_version.hpp"
#include "runtime/weak_ref.hpp"

namespace tarnix::_local {
namespace {

using runtime::add_traceback;
using runtime::clear_fields;
using runtime::dealloc_with_fields;
using runtime::Field;
using runtime::keep_or_free;
using runtime::Keywords;
using runtime::make_with_fields;
using runtime::new_ref;
using runtime::new_with_fields;
using runtime::Ref;
using runtime::Signature;
using runtime::Site;
using runtime::traverse_fields;

// ============================================================================
// Process-wide state: made once at start-up, never released (the module
// cannot be unloaded)
// ============================================================================

// ---- traceback entries -----------------------------------------------------
// Every failing function names itself with one of these rows. The numbers
// are the fixed line numbers of the module's interface, the same on every
// build; they are not lines of this file.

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
constexpr Site body_local_copy{"init tarnix._local", kSourceFile, 517};
constexpr Site body_construction_hook{"init tarnix._local", kSourceFile, 574};
constexpr Site body_construction_hook_probe{"init tarnix._local", kSourceFile, 587};
constexpr Site body_construction_hook_compat{"init tarnix._local", kSourceFile, 590};
constexpr Site body_construction_hook_install{"init tarnix._local", kSourceFile, 595};
constexpr Site body_construction_hook_cleanup{"init tarnix._local", kSourceFile, 600};
constexpr Site body_import_c_accel{"init tarnix._local", kSourceFile, 604};
constexpr Site body_call_import_c_accel{"init tarnix._local", kSourceFile, 605};

constexpr Site greenlet_deleted_init{"tarnix._local._greenlet_deleted.__init__", kSourceFile, 224};
constexpr Site greenlet_deleted_call{"tarnix._local._greenlet_deleted.__call__", kSourceFile, 228};
constexpr Site local_deleted_init{"tarnix._local._local_deleted.__init__", kSourceFile, 236};
constexpr Site local_deleted_call{"tarnix._local._local_deleted.__call__", kSourceFile, 241};
constexpr Site localimpl_init{"tarnix._local._localimpl.__init__", kSourceFile, 256};
constexpr Site localimpl_dict_entry_init{"tarnix._local._localimpl_dict_entry.__init__", kSourceFile, 283};
constexpr Site localimpl_create_dict{"tarnix._local._localimpl_create_dict", kSourceFile, 295};
constexpr Site local_find_descriptors{"tarnix._local._local_find_descriptors", kSourceFile, 305};
constexpr Site local_cinit{"tarnix._local.local.__cinit__", kSourceFile, 370};
constexpr Site local_get_dict{"tarnix._local._local_get_dict", kSourceFile, 395};
constexpr Site local_getattribute{"tarnix._local.local.__getattribute__", kSourceFile, 420};
constexpr Site local_setattr{"tarnix._local.local.__setattr__", kSourceFile, 470};
constexpr Site local_delattr{"tarnix._local.local.__delattr__", kSourceFile, 495};
constexpr Site local_copy{"tarnix._local.local.__copy__", kSourceFile, 517};
constexpr Site local_copy_dict_from{"tarnix._local._local__copy_dict_from", kSourceFile, 545};
constexpr Site all_local_dicts_for_greenlet{"tarnix._local.all_local_dicts_for_greenlet", kSourceFile, 179};
constexpr Site construction_hook{"tarnix._local.__new__", kSourceFile, 574};
}  // namespace site

// ---- interned strings ------------------------------------------------------
// The attribute paths compare names by pointer first.

#define TARNIX_LOCAL_NAMES(X)                                       \
    X(greenlet, "greenlet")                                         \
    X(getcurrent, "getcurrent")                                     \
    X(gettrace, "gettrace")                                         \
    X(idt, "idt")                                                   \
    X(wrdicts, "wrdicts")                                           \
    X(unused, "_unused")                                            \
    X(key, "key")                                                   \
    X(wrthread, "wrthread")                                         \
    X(greenlet_deleted, "greenlet_deleted")                         \
    X(wrgreenlet, "wrgreenlet")                                     \
    X(localdict, "localdict")                                       \
    X(pop, "pop")                                                   \
    X(unlink, "unlink")                                             \
    X(rawlink, "rawlink")                                           \
    X(cls, "cls")                                                   \
    X(self, "self")                                                 \
    X(args, "args")                                                 \
    X(kw, "kw")                                                     \
    X(kwargs, "kwargs")                                             \
    X(local_type, "local_type")                                     \
    X(id_local, "id_local")                                         \
    X(copy, "copy")                                                 \
    X(weakref, "weakref")                                           \
    X(ref, "ref")                                                   \
    X(local, "local")                                               \
    X(none_text, "None")                                            \
    X(key_prefix, "_tarnix_local_localimpl_")                       \
    X(tarnix_util, "tarnix._util")                                  \
    X(tarnix_compat, "tarnix._compat")                              \
    X(import_c_accel, "import_c_accel")                             \
    X(PYPY, "PYPY")                                                 \
    X(PY2, "PY2")                                                   \
    X(module_name, "tarnix._local")                                 \
    X(all_local_dicts_for_greenlet, "all_local_dicts_for_greenlet") \
    X(greenlet_init, "greenlet_init")                               \
    X(lambda_qualname, "<lambda>")                                  \
    X(copy_qualname, "local.__copy__")                              \
    X(mro, "mro")                                                   \
    X(dunder_all, "__all__")                                        \
    X(dunder_class, "__class__")                                    \
    X(dunder_cinit, "__cinit__")                                    \
    X(dunder_dict, "__dict__")                                      \
    X(dunder_new, "__new__")                                        \
    X(dunder_slots, "__slots__")                                    \
    X(dunder_test, "__test__")                                      \
    X(dunder_init, "__init__")                                      \
    X(dunder_get, "__get__")                                        \
    X(dunder_set, "__set__")                                        \
    X(dunder_delete, "__delete__")                                  \
    X(dunder_getattr, "__getattr__")                                \
    X(dunder_copy, "__copy__")                                      \
    X(dunder_name, "__name__")                                      \
    X(dunder_setattr, "__setattr__")                                \
    X(init_args_message, "Initialization arguments are not supported")

struct InternedNames {
#define TARNIX_DECLARE_NAME(field, text) PyObject* field = nullptr;
    TARNIX_LOCAL_NAMES(TARNIX_DECLARE_NAME)
#undef TARNIX_DECLARE_NAME
};
InternedNames names;

// ---- cached builtins -------------------------------------------------------
// Looked up once at start-up, so that a later change to the builtins module
// does not change what this module calls. The list is the builtins that the
// module's own code names; a missing one fails the import with NameError,
// so even those that no step ends up calling (AttributeError, KeyError:
// the module raises those through the C API) are looked up.

#define TARNIX_LOCAL_BUILTINS(X)        \
    X(import_, "__import__")            \
    X(object, "object")                 \
    X(TypeError, "TypeError")           \
    X(classmethod, "classmethod")       \
    X(id, "id")                         \
    X(AttributeError, "AttributeError") \
    X(KeyError, "KeyError")             \
    X(super_, "super")

struct CachedBuiltins {
#define TARNIX_DECLARE_BUILTIN(field, text) PyObject* field = nullptr;
    TARNIX_LOCAL_BUILTINS(TARNIX_DECLARE_BUILTIN)
#undef TARNIX_DECLARE_BUILTIN
};
CachedBuiltins cached;

// Whether the cached `id` is the builtin itself, whose result for an object
// is then made directly.
bool id_is_builtin = false;

// Whether a greenlet switch was seen to move the switch stamp at start-up;
// only then may a registry's memo stand in for getcurrent().
bool switches_move_stamps = false;

// ---- constants -------------------------------------------------------------

struct Constants {
    PyObject* empty_tuple = nullptr;
    PyObject* greenlet_argtuple = nullptr;  // ("greenlet",)
    PyObject* code_all_local_dicts_for_greenlet = nullptr;
    PyObject* code_copy = nullptr;
    PyObject* code_construction_hook = nullptr;
};
Constants constants;

// ---- module-level variables ------------------------------------------------
// Not module attributes: sibling modules reach them through the C-level
// interface, which hands out their addresses.

PyObject* ref = nullptr;           // weakref.ref
PyObject* copy = nullptr;          // copy.copy
PyObject* _marker = nullptr;       // the sentinel of class-level lookups
PyObject* key_prefix = nullptr;    // "_tarnix_local_localimpl_"
PyObject* _local_attrs = nullptr;  // the names that bypass the local dictionary
int _PYPY = 0;

// ---- start-up state --------------------------------------------------------
// One copy per process: the module may live in one interpreter only.

int64_t main_interpreter_id = -1;
PyObject* module_record = nullptr;  // owned while set
PyObject* module_dict = nullptr;    // borrowed from module_record
PyObject* builtins_module = nullptr;

// The C-level method table of `local`, filled in when the type is readied.
local_vtable local_methods = {nullptr};

// ============================================================================
// Failure exits
// ============================================================================

// What a failure exit returns: it becomes the failure value of whatever the
// function returns.
struct Failure {
    operator PyObject*() const noexcept { return nullptr; }
    operator Ref() const noexcept { return Ref(); }
    operator int() const noexcept { return -1; }
};

// The failure exit of a function: adds its traceback entry. The default
// argument is taken where the exit is written, so an entry that names the
// C++ line names the failing step, not this helper.
Failure fail(const Site& where, std::source_location at = std::source_location::current()) {
    add_traceback(where, at);
    return {};
}

// ============================================================================
// Greenlet ids
// ============================================================================

// id() through the cached builtin.
Ref id_of(PyObject* obj) {
    if (id_is_builtin) return Ref(PyLong_FromVoidPtr(obj));
    return Ref(PyObject_CallOneArg(cached.id, obj));
}

// The ids of greenlets that are some registry's key. A registry keys its
// `dicts` by the very int it was given at a greenlet's first use, so a later
// lookup with the same int is settled by identity, without making an int or
// comparing two; the table grows with the greenlets alive at once, so that
// this holds at any number of them. Only a registry's new key enters it,
// since its _greenlet_deleted takes it out again when the greenlet ends; an
// id made for a mere lookup (the listing of an ended greenlet, a copy in a
// greenlet that never used the object) would stay. Where no callback runs
// (the collector frees a greenlet together with its registry, say), the last
// `dicts` or _greenlet_deleted that holds the int lets it go.
runtime::AddressInts greenlet_ids;

// id(greenlet), from the table while `id` is the builtin.
Ref greenlet_id_of(PyObject* greenlet) {
    if (!id_is_builtin) return id_of(greenlet);
    if (PyObject* id = greenlet_ids.find(reinterpret_cast<uintptr_t>(greenlet))) return Ref::share(id);
    return Ref(PyLong_FromVoidPtr(greenlet));
}

// dicts[id], borrowed, for `id` as greenlet_id_of gave it for `greenlet`;
// null without an exception when there is no such key. While `id` is the
// builtin, that id is an exact int equal to the greenlet's address, and an
// int below the hash modulus is its own hash: the lookup is given it rather
// than working it out from the int's digits, and finds what it would find.
PyObject* lookup_greenlet_id(PyObject* dicts, PyObject* greenlet, PyObject* id) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    if (id_is_builtin && runtime::address_is_own_hash(address)) {
        return runtime::dict_get_known_hash(dicts, id, static_cast<Py_hash_t>(address));
    }
    return PyDict_GetItemWithError(dicts, id);
}

// Whether `id`, given as the id of `greenlet`, is what the builtin id gives
// for it: an exact int equal to its address, which the table may keep and
// whose hash is the address. A sibling module may give any object as the id.
bool is_address_id(PyObject* greenlet, PyObject* id) {
    if (!id_is_builtin || !PyLong_CheckExact(id)) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(id);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large: no address
        return false;
    }
    return value == reinterpret_cast<uintptr_t>(greenlet);
}

// Drops `id`, the id of a greenlet that has ended, from the table, so that
// the int lives only as long as the keys that still hold it: the table keeps
// nothing of greenlets that are gone. Any object may be given.
void forget_greenlet_id(PyObject* id) {
    if (!PyLong_CheckExact(id)) return;
    const auto address = PyLong_AsUnsignedLongLongMask(id);  // an int that is no address is not there
    greenlet_ids.forget(static_cast<uintptr_t>(address), id);
}

// ============================================================================
// The greenlet's own __dict__, rawlink and unlink
// ============================================================================

// Where a plain greenlet keeps its instance dictionary (null until it has
// one), or null for anything else. greenlet reads attributes with the
// generic lookup, and its own __dict__ descriptor returns that same
// dictionary, making it first if needed.
[[gnu::always_inline]] inline PyObject** plain_greenlet_dict_slot(PyObject* greenlet) {
    return greenlet_type ? runtime::generic_dict_slot(greenlet, greenlet_type) : nullptr;
}

// What the greenlet type's MRO holds for `rawlink` or `unlink` (borrowed),
// or null: asked on every first use and every local's death.
runtime::KeptTypeLookup greenlet_type_answers[2];

[[gnu::always_inline]] inline PyObject* greenlet_type_lookup(PyObject* name) {
    return greenlet_type_answers[name == names.rawlink ? 0 : 1].find(greenlet_type, name);
}

// getattr(greenlet, name), an AttributeError discarded (an empty Ref without
// an exception). For a plain greenlet and a name its type does not define,
// ordinary lookup reads the instance dictionary only, and so does this.
[[gnu::always_inline]] inline Ref optional_greenlet_attribute(PyObject* greenlet, PyObject* name) {
    if (PyObject** slot = plain_greenlet_dict_slot(greenlet); slot && !greenlet_type_lookup(name)) {
        return runtime::instance_dict_item(slot, name);
    }
    return runtime::optional_attribute(greenlet, name);
}

// Stores `value`, or deletes when it is null, under `key` in a greenlet's own
// __dict__. `key` is read only once __dict__ has been fetched, which may run
// code that changes what it refers to.
int update_greenlet_dict(PyObject* greenlet, PyObject* const& key, PyObject* value) {
    Ref greenlet_dict;
    if (PyObject** slot = plain_greenlet_dict_slot(greenlet)) {
        // What greenlet's own __dict__ descriptor does for a greenlet that
        // has no dictionary yet: an empty dict goes into the slot.
        if (!*slot) *slot = PyDict_New();
        greenlet_dict = Ref::share(*slot);
    } else {
        greenlet_dict.reset(PyObject_GetAttr(greenlet, names.dunder_dict));
    }
    if (!greenlet_dict) return -1;
    Ref held_key = Ref::share(key);
    // An exact dict's item assignment is PyDict_SetItem (PyDict_DelItem),
    // called directly.
    if (PyDict_CheckExact(greenlet_dict.borrow())) {
        if (value) return PyDict_SetItem(greenlet_dict.borrow(), held_key.borrow(), value);
        return PyDict_DelItem(greenlet_dict.borrow(), held_key.borrow());
    }
    if (value) return PyObject_SetItem(greenlet_dict.borrow(), held_key.borrow(), value);
    return PyObject_DelItem(greenlet_dict.borrow(), held_key.borrow());
}

// ============================================================================
// _wrefdict: a dict that can be weakly referenced
// ============================================================================

// After the weak-reference list, the record holds what the pops from the
// dict have seen (runtime/speed/sparse_dicts.hpp): no references.
struct wrefdict_object {
    PyDictObject dict;
    PyObject* weakreflist;
    runtime::PopHistory pops;
};

int wrefdict_traverse(PyObject* self, visitproc visit, void* arg) { return PyDict_Type.tp_traverse(self, visit, arg); }

// The collector's clear and the deallocation drop the keys, which may be
// greenlet ids that the table keeps for this dict alone.
int wrefdict_clear(PyObject* self) {
    greenlet_ids.let_go_keys(self);
    return PyDict_Type.tp_clear(self);
}

void wrefdict_dealloc(PyObject* self) {
    // Clearing weak references may run callbacks, which must not find a
    // half-destroyed object in the collector's lists; tracking is restored
    // before dict's own deallocation, which expects a tracked object. dict's
    // own trashcan does not apply to a subtype's deallocation, so this one
    // takes its place.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, wrefdict_dealloc)
    if (reinterpret_cast<wrefdict_object*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    greenlet_ids.let_go_keys(self);
    PyObject_GC_Track(self);
    PyDict_Type.tp_dealloc(self);
    Py_TRASHCAN_END
}

// dicts.pop(idt, None) of an exact _wrefdict that holds entries, its result
// dropped, then a rebuild when the pop left it sparse (by the dict's own
// history, runtime/speed/sparse_dicts.hpp). 0, or -1 with an exception set. A
// deletion would stand in for the pop only where a missing key is the one
// KeyError it can raise, and a key's own __eq__ can raise one too.
int pop_entry(PyObject* dicts, PyObject* idt) {
    const Py_ssize_t before = PyDict_GET_SIZE(dicts);
    if (!runtime::dict_pop_or_none(dicts, idt)) return -1;
    reinterpret_cast<wrefdict_object*>(dicts)->pops.popped(dicts, before);
    return 0;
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

constexpr Field greenlet_deleted_fields[2] = {
    {"idt", offsetof(greenlet_deleted_object, idt), true},
    {"wrdicts", offsetof(greenlet_deleted_object, wrdicts), true},
};

greenlet_deleted_object* as_greenlet_deleted(PyObject* self) {
    return reinterpret_cast<greenlet_deleted_object*>(self);
}

int greenlet_deleted_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.idt, names.wrdicts};
    PyObject* values[2];
    if (runtime::parse_tuple_and_dict({"__init__", params, 2}, args, kwargs, values) < 0) {
        return fail(site::greenlet_deleted_init);
    }
    auto* g = as_greenlet_deleted(self);
    greenlet_ids.let_go(g->idt);
    runtime::replace_field(g->idt, values[0]);
    runtime::replace_field(g->wrdicts, values[1]);
    return 0;
}

// A _greenlet_deleted that goes without having been called may be the last
// holder of its greenlet's id besides the table (see greenlet_ids), in its
// deallocation or the collector's clear.
void let_go_id(PyObject* self) { greenlet_ids.let_go(as_greenlet_deleted(self)->idt); }

int greenlet_deleted_clear(PyObject* self) {
    let_go_id(self);
    return clear_fields<greenlet_deleted_fields>(self);
}

// The one argument of a callback's __call__, which is ignored. The call that
// weak references and rawlink make, with one positional argument, is
// settled at once.
int parse_callback_argument(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return 0;
    PyObject* const params[] = {names.unused};
    PyObject* unused;
    return runtime::parse_tuple_and_dict({"__call__", params, 1}, args, kwargs, &unused);
}

PyObject* greenlet_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* g = as_greenlet_deleted(self);
    if (parse_callback_argument(args, kwargs) < 0) return fail(site::greenlet_deleted_call);
    forget_greenlet_id(g->idt);
    // Each field is read when its step uses it and held while it is in use:
    // code run by any step may re-initialise this object and drop the old
    // values, the callable that is running among them.
    Ref dicts = runtime::call_weak_reference_field(g->wrdicts);
    if (!dicts) return fail(site::greenlet_deleted_call);
    if (Py_IS_TYPE(dicts.borrow(), &_wrefdict_type)) {
        // _wrefdict cannot be subclassed and has dict's own pop and truth,
        // so the pop is made directly, with the same result.
        if (PyDict_GET_SIZE(dicts.borrow()) == 0) Py_RETURN_NONE;
        Ref idt = Ref::share(g->idt);
        if (pop_entry(dicts.borrow(), idt.borrow()) < 0) return fail(site::greenlet_deleted_call);
        Py_RETURN_NONE;
    }
    int truth = PyObject_IsTrue(dicts.borrow());
    if (truth < 0) return fail(site::greenlet_deleted_call);
    if (!truth) Py_RETURN_NONE;
    Ref pop(PyObject_GetAttr(dicts.borrow(), names.pop));
    if (!pop) return fail(site::greenlet_deleted_call);
    Ref idt = Ref::share(g->idt);
    Ref removed(PyObject_CallFunctionObjArgs(pop.borrow(), idt.borrow(), Py_None, nullptr));
    if (!removed) return fail(site::greenlet_deleted_call);
    Py_RETURN_NONE;
}

PyTypeObject _greenlet_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._greenlet_deleted",
    .tp_basicsize = sizeof(greenlet_deleted_object),
    .tp_itemsize = 0,
    .tp_dealloc =
        dealloc_with_fields<greenlet_deleted_fields, let_go_id, runtime::release_is_shallow<greenlet_deleted_fields>>,
    .tp_call = greenlet_deleted_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "_greenlet_deleted(idt, wrdicts)\n\n"
        "    A weakref callback for when the greenlet\n"
        "    is deleted.\n\n"
        "    If the greenlet is a `tarnix.greenlet.Greenlet` and\n"
        "    supplies ``rawlink``, that will be used instead of a\n"
        "    weakref.\n"
        "    ",
    .tp_traverse = traverse_fields<greenlet_deleted_fields>,
    .tp_clear = greenlet_deleted_clear,
    .tp_init = greenlet_deleted_init,
    .tp_new = new_with_fields<greenlet_deleted_fields>,
};

// A dying _local_deleted commonly holds the last reference to its
// _greenlet_deleted, whose own fields release quietly: freeing it goes no
// deeper, and the _local_deleted may skip the trashcan.
constexpr runtime::QuietRecord greenlet_deleted_record{&_greenlet_deleted_type, greenlet_deleted_fields,
                                                       std::size(greenlet_deleted_fields)};

// ============================================================================
// _local_deleted: removes a dead registry's traces from one live greenlet
// ============================================================================

struct local_deleted_object {
    PyObject_HEAD
    PyObject* key;               // str or None
    PyObject* wrthread;          // weak reference to the greenlet
    PyObject* greenlet_deleted;  // _greenlet_deleted or None
};

// `key`, a plain string, is not visited by the collector.
constexpr Field local_deleted_fields[] = {
    {"key", offsetof(local_deleted_object, key), false},
    {"wrthread", offsetof(local_deleted_object, wrthread), true},
    {"greenlet_deleted", offsetof(local_deleted_object, greenlet_deleted), true},
};

local_deleted_object* as_local_deleted(PyObject* self) { return reinterpret_cast<local_deleted_object*>(self); }

int local_deleted_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.key, names.wrthread, names.greenlet_deleted};
    PyObject* values[3];
    auto* d = as_local_deleted(self);
    if (runtime::parse_tuple_and_dict({"__init__", params, 3}, args, kwargs, values) < 0) {
        return fail(site::local_deleted_init);
    }
    if (runtime::check_exact(values[0], &PyUnicode_Type) < 0) return fail(site::local_deleted_init);
    runtime::replace_field(d->key, values[0]);
    runtime::replace_field(d->wrthread, values[1]);
    if (runtime::check_convertible(values[2], &_greenlet_deleted_type) < 0) return fail(site::local_deleted_init);
    runtime::replace_field(d->greenlet_deleted, values[2]);
    return 0;
}

// The greenlet outlives a registry whose callback for its end will now not
// run: its id must not stay in the table for that registry's sake. Another
// registry that keys the same int only finds it more slowly meanwhile.
void forget_id_of_live_greenlet(PyObject* greenlet, PyObject* greenlet_deleted) {
    if (!greenlet_deleted || !PyObject_TypeCheck(greenlet_deleted, &_greenlet_deleted_type)) return;
    if (PyObject* idt = as_greenlet_deleted(greenlet_deleted)->idt) {
        greenlet_ids.forget(reinterpret_cast<uintptr_t>(greenlet), idt);
    }
}

PyObject* local_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* d = as_local_deleted(self);
    if (parse_callback_argument(args, kwargs) < 0) return fail(site::local_deleted_call);
    // As in _greenlet_deleted: each field is read at its step and held while
    // in use, since wrthread, the unlink lookup and unlink itself may run
    // code that re-initialises this object.
    Ref greenlet = runtime::call_weak_reference_field(d->wrthread);
    if (!greenlet) return fail(site::local_deleted_call);
    if (greenlet.borrow() == Py_None) Py_RETURN_NONE;  // the greenlet died first
    forget_id_of_live_greenlet(greenlet.borrow(), d->greenlet_deleted);
    Ref unlink = optional_greenlet_attribute(greenlet.borrow(), names.unlink);
    if (PyErr_Occurred()) return fail(site::local_deleted_call);
    if (unlink) {
        Ref greenlet_deleted = Ref::share(d->greenlet_deleted);
        Ref result(PyObject_CallOneArg(unlink.borrow(), greenlet_deleted.borrow()));
        if (!result) return fail(site::local_deleted_call);
    }
    // Without unlink, a plain greenlet: its weak reference carried the callback.
    if (update_greenlet_dict(greenlet.borrow(), d->key, nullptr) < 0) return fail(site::local_deleted_call);
    Py_RETURN_NONE;
}

PyTypeObject _local_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._local_deleted",
    .tp_basicsize = sizeof(local_deleted_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc_with_fields<local_deleted_fields, nullptr,
                                      runtime::release_is_shallow<local_deleted_fields, greenlet_deleted_record>>,
    .tp_call = local_deleted_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_local_deleted(key, wrthread, greenlet_deleted)",
    .tp_traverse = traverse_fields<local_deleted_fields>,
    .tp_clear = clear_fields<local_deleted_fields>,
    .tp_init = local_deleted_init,
    .tp_new = new_with_fields<local_deleted_fields>,
};

// Callback objects made directly rather than through type calls, which
// would give the same objects by a longer way.
Ref make_greenlet_deleted(PyObject* idt, PyObject* wrdicts) {
    return make_with_fields<greenlet_deleted_fields>(&_greenlet_deleted_type, idt, wrdicts);
}

Ref make_local_deleted(PyObject* key, PyObject* wrthread, PyObject* greenlet_deleted) {
    return make_with_fields<local_deleted_fields>(&_local_deleted_type, key, wrthread, greenlet_deleted);
}

// ============================================================================
// _localimpl and _localimpl_dict_entry: the storage registry
// ============================================================================
//
// Registry side: dicts[id(greenlet)] holds an entry, which holds the local
// dictionary strongly and the greenlet weakly. Greenlet side: the greenlet's
// own __dict__ holds, under the registry's key, a weak reference to the
// registry. Each side can die first; the callbacks above undo the link.

struct localimpl_dict_entry_object {
    PyObject_HEAD
    PyObject* wrgreenlet;  // weak reference to the greenlet
    PyObject* localdict;   // dict or None
};

constexpr Field entry_fields[] = {
    {"wrgreenlet", offsetof(localimpl_dict_entry_object, wrgreenlet), true},
    {"localdict", offsetof(localimpl_dict_entry_object, localdict), true},
};

// The registry's memo fields after `weakreflist` hold no references and are
// not listed.
constexpr Field localimpl_fields[] = {
    {"key", offsetof(localimpl_object, key), false},
    {"dicts", offsetof(localimpl_object, dicts), true},
    {"localargs", offsetof(localimpl_object, localargs), true},
    {"localkwargs", offsetof(localimpl_object, localkwargs), true},
    {"localtypeid", offsetof(localimpl_object, localtypeid), true},
};

localimpl_object* as_localimpl(PyObject* self) { return reinterpret_cast<localimpl_object*>(self); }
localimpl_dict_entry_object* as_entry(PyObject* self) { return reinterpret_cast<localimpl_dict_entry_object*>(self); }

// The constructor's stores, shared by __init__ and by the module's own
// entries, so that both refuse a non-dict alike.
int fill_entry(PyObject* self, PyObject* wrgreenlet, PyObject* localdict) {
    runtime::replace_field(as_entry(self)->wrgreenlet, wrgreenlet);
    if (runtime::check_exact(localdict, &PyDict_Type) < 0) return fail(site::localimpl_dict_entry_init);
    runtime::replace_field(as_entry(self)->localdict, localdict);
    return 0;
}

int entry_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.wrgreenlet, names.localdict};
    PyObject* values[2];
    if (runtime::parse_tuple_and_dict({"__init__", params, 2}, args, kwargs, values) < 0) {
        return fail(site::localimpl_dict_entry_init);
    }
    return fill_entry(self, values[0], values[1]);
}

PyTypeObject _localimpl_dict_entry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._localimpl_dict_entry",
    .tp_basicsize = sizeof(localimpl_dict_entry_object),
    .tp_itemsize = 0,
    .tp_dealloc = dealloc_with_fields<entry_fields, nullptr, runtime::release_is_shallow<entry_fields>>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc =
        "_localimpl_dict_entry(wrgreenlet, localdict)\n\n"
        "    The object that goes in the ``dicts`` of ``_localimpl``\n"
        "    object for each thread.\n"
        "    ",
    .tp_traverse = traverse_fields<entry_fields>,
    .tp_clear = clear_fields<entry_fields>,
    .tp_init = entry_init,
    .tp_new = new_with_fields<entry_fields>,
};

// _localimpl_dict_entry(wrgreenlet, localdict), made through the type's own
// allocation and stores rather than a type call, which would give the same
// object and the same errors by a longer way.
[[gnu::always_inline]] inline Ref make_entry(PyObject* wrgreenlet, PyObject* localdict) {
    if (runtime::check_exact(localdict, &PyDict_Type) < 0) {
        add_traceback(site::localimpl_dict_entry_init);
        return Ref();
    }
    return make_with_fields<entry_fields>(&_localimpl_dict_entry_type, wrgreenlet, localdict);
}

// A local object's registry, which the collector may have cleared to None.
int check_registry(PyObject* impl) {
    if (impl != Py_None) return 0;
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'dicts'");
    return -1;
}

// What a registry's `dicts` holds under a greenlet id must be an entry.
int check_entry(PyObject* entry) {
    if (Py_IS_TYPE(entry, &_localimpl_dict_entry_type)) return 0;
    if (entry == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'localdict'");
        return -1;
    }
    return runtime::check_convertible(entry, &_localimpl_dict_entry_type);
}

// Whether an entry's weak reference refers to `greenlet`, which the caller
// holds: what settles almost every lookup, read off a plain weakref.ref.
[[gnu::always_inline]] inline bool entry_refers_to(PyObject* entry, PyObject* greenlet) {
    PyObject* wrgreenlet = as_entry(entry)->wrgreenlet;
    return Py_IS_TYPE(wrgreenlet, &_PyWeakref_RefType) && runtime::weak_referent_address(wrgreenlet) == greenlet;
}

// Whether an entry is a dead greenlet's: its weak reference refers to nothing
// any more. A greenlet whose end was never reported to the registry (its
// links never ran) leaves its entry under its id, which is the address that
// the next greenlet made there has too: that greenlet must never get it.
bool entry_is_stale(PyObject* entry) {
    PyObject* wrgreenlet = as_entry(entry)->wrgreenlet;
    return PyWeakref_Check(wrgreenlet) && runtime::weak_referent_address(wrgreenlet) == Py_None;
}

// Drops what `dicts`, a dict that the caller holds, holds under
// `greenlet_id`: a stale entry, which its lookup found just now. Freeing the
// dead greenlet's values may run their finalizers. 0, or -1 with an
// exception set.
int drop_stale_entry(PyObject* dicts, PyObject* greenlet_id) {
    return runtime::dict_pop_or_none(dicts, greenlet_id) ? 0 : -1;
}

// Whether `entry`, which `dicts` (held by the caller) holds under
// `greenlet_id`, is stale, and then dropped; true with an exception set when
// dropping it failed. Out of line: it is rare, and inlined it would spread
// the lookup after a switch.
[[gnu::noinline]] bool dropped_if_stale(PyObject* dicts, PyObject* greenlet_id, PyObject* entry) {
    if (!entry_is_stale(entry)) return false;
    drop_stale_entry(dicts, greenlet_id);
    return true;
}

// registry.dicts[greenlet_id] = entry. `dicts` is held across the store: the
// entry it replaces may free values whose finalizers run arbitrary code.
int put_entry(localimpl_object* registry, PyObject* greenlet_id, PyObject* entry) {
    Ref dicts = Ref::share(registry->dicts);
    if (runtime::none_guard_subscript(dicts.borrow()) < 0) return -1;
    return PyDict_SetItem(dicts.borrow(), greenlet_id, entry);
}

// The same for a greenlet's address id (is_address_id), whose hash a
// registry's own dicts is given where the store can take it.
int put_entry_by_address(localimpl_object* registry, PyObject* greenlet, PyObject* greenlet_id, PyObject* entry) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    if (runtime::kStoreByKnownHash && runtime::address_is_own_hash(address) &&
        Py_IS_TYPE(registry->dicts, &_wrefdict_type)) {
        Ref dicts = Ref::share(registry->dicts);
        return runtime::dict_set_known_hash(dicts.borrow(), greenlet_id, entry, static_cast<Py_hash_t>(address));
    }
    return put_entry(registry, greenlet_id, entry);
}

// callable(*registry.localargs, **registry.localkwargs), with the checks such
// a call makes of None, in this order; the callee gets its own keyword dict.
Ref call_with_construction_arguments(PyObject* callable, localimpl_object* registry) {
    if (registry->localargs == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return Ref();
    }
    if (registry->localkwargs == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return Ref();
    }
    // Both held: the copy's allocation may collect, and a finalizer may
    // re-initialise the registry.
    Ref args = Ref::share(registry->localargs);
    Ref kwargs = Ref::share(registry->localkwargs);
    // PyDict_Size, not the macro: GCC takes the inlined atomic load of a
    // free-threaded build for a write through a null pointer.
    if (PyDict_Size(kwargs.borrow()) > 0) {
        kwargs.reset(PyDict_Copy(kwargs.borrow()));
        if (!kwargs) return Ref();
    } else {
        kwargs.reset();
    }
    return Ref(PyObject_Call(callable, args.borrow(), kwargs.borrow()));
}

// Creates, links and registers a new, empty local dictionary for `greenlet`
// (whose id the caller computed) and returns it. Completed steps are not
// rolled back when a later one fails.
PyObject* _localimpl_create_dict(localimpl_object* self, PyGreenlet* greenlet_record, PyObject* greenlet_id) {
    PyObject* greenlet = reinterpret_cast<PyObject*>(greenlet_record);
    Ref impl = Ref::share(reinterpret_cast<PyObject*>(self));  // rawlink may run code that drops the last owner
    Ref localdict(PyDict_New());
    if (!localdict) return fail(site::localimpl_create_dict);
    Ref key = Ref::share(self->key);
    Ref dicts = Ref::share(self->dicts);  // held across the weak reference's allocation, which may collect
    Ref wrdicts = runtime::make_weak_reference(ref, dicts.borrow(), nullptr);
    if (!wrdicts) return fail(site::localimpl_create_dict);
    Ref greenlet_deleted = make_greenlet_deleted(greenlet_id, wrdicts.borrow());
    if (!greenlet_deleted) return fail(site::localimpl_create_dict);
    Ref rawlink = optional_greenlet_attribute(greenlet, names.rawlink);
    if (PyErr_Occurred()) return fail(site::localimpl_create_dict);
    Ref wrthread;
    if (rawlink && rawlink.borrow() != Py_None) {
        // The greenlet calls the callback itself when it ends; its weak
        // reference then needs none.
        Ref linked(PyObject_CallOneArg(rawlink.borrow(), greenlet_deleted.borrow()));
        if (!linked) return fail(site::localimpl_create_dict);
        wrthread = runtime::make_weak_reference(ref, greenlet, nullptr);
    } else {
        wrthread = runtime::make_weak_reference(ref, greenlet, greenlet_deleted.borrow());
    }
    if (!wrthread) return fail(site::localimpl_create_dict);
    Ref local_deleted = make_local_deleted(key.borrow(), wrthread.borrow(), greenlet_deleted.borrow());
    if (!local_deleted) return fail(site::localimpl_create_dict);
    Ref wrlocal = runtime::make_weak_reference(ref, impl.borrow(), local_deleted.borrow());
    if (!wrlocal) return fail(site::localimpl_create_dict);
    if (update_greenlet_dict(greenlet, key.borrow(), wrlocal.borrow()) < 0) return fail(site::localimpl_create_dict);
    Ref entry = make_entry(wrthread.borrow(), localdict.borrow());
    if (!entry) return fail(site::localimpl_create_dict);
    if (is_address_id(greenlet, greenlet_id)) {
        if (put_entry_by_address(self, greenlet, greenlet_id, entry.borrow()) < 0) {
            return fail(site::localimpl_create_dict);
        }
        greenlet_ids.keep(reinterpret_cast<uintptr_t>(greenlet), greenlet_id);  // now a registry's key
    } else if (put_entry(self, greenlet_id, entry.borrow()) < 0) {
        return fail(site::localimpl_create_dict);
    }
    return localdict.release();
}

// key_prefix + str(id(registry)). While `id` is the builtin and the prefix
// a plain ASCII str, the text is written out directly: the same string.
Ref registry_key(PyObject* self) {
    if (id_is_builtin && PyUnicode_CheckExact(key_prefix) && PyUnicode_IS_ASCII(key_prefix)) {
        return runtime::ascii_and_address(key_prefix, reinterpret_cast<uintptr_t>(self));
    }
    Ref own_id = id_of(self);
    if (!own_id) return own_id;
    Ref id_text(PyObject_Str(own_id.borrow()));
    if (!id_text) return id_text;
    return Ref(PyNumber_Add(key_prefix, id_text.borrow()));
}

// _localimpl.__init__ once its four arguments are parsed: (args, kwargs,
// local_type, id_local).
int localimpl_setup(PyObject* self, PyObject* const* values) {
    auto* impl = as_localimpl(self);
    Ref key = registry_key(self);
    if (!key || runtime::check_exact(key.borrow(), &PyUnicode_Type) < 0) return fail(site::localimpl_init);
    runtime::store_field(impl->key, std::move(key));
    // _wrefdict(): dict's own creation; its __init__ does nothing without
    // arguments, and the type cannot be changed or subclassed.
    Ref dicts(_wrefdict_type.tp_new(&_wrefdict_type, constants.empty_tuple, nullptr));
    if (!dicts) return fail(site::localimpl_init);
    // A memo is taken of this dicts only: it is tracked once, here, and the
    // memo of any dicts it replaces is dropped.
    impl->last_version = 0;
    impl->dicts_tracked = runtime::dict_version_track(dicts.borrow()) != 0;
    runtime::store_field(impl->dicts, std::move(dicts));
    if (runtime::check_exact(values[0], &PyTuple_Type) < 0) return fail(site::localimpl_init);
    runtime::replace_field(impl->localargs, values[0]);
    if (runtime::check_exact(values[1], &PyDict_Type) < 0) return fail(site::localimpl_init);
    runtime::replace_field(impl->localkwargs, values[1]);
    Ref type_and_id(PyTuple_Pack(2, values[2], values[3]));
    if (!type_and_id) return fail(site::localimpl_init);
    runtime::store_field(impl->localtypeid, std::move(type_and_id));
    // The creating greenlet gets its dictionary now, so that the object's
    // own __init__, which the constructor call runs, is not run twice.
    Ref current(getcurrent());
    if (!current) return fail(site::localimpl_init);
    Ref current_id = greenlet_id_of(current.borrow());
    if (!current_id) return fail(site::localimpl_init);
    Ref localdict(_localimpl_create_dict(impl, reinterpret_cast<PyGreenlet*>(current.borrow()), current_id.borrow()));
    if (!localdict) return fail(site::localimpl_init);
    return 0;
}

int localimpl_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* const params[] = {names.args, names.kwargs, names.local_type, names.id_local};
    PyObject* values[4];
    if (runtime::parse_tuple_and_dict({"__init__", params, 4}, args, kwargs, values) < 0)
        return fail(site::localimpl_init);
    return localimpl_setup(self, values);
}

void localimpl_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, localimpl_dealloc)
    // Runs the _local_deleted of every greenlet that still refers to this
    // registry, which removes the key from their __dict__; `key` must still
    // be intact while they run. Releasing `dicts` then frees the local
    // dictionaries and kills every wrdicts.
    if (as_localimpl(self)->weakreflist) PyObject_ClearWeakRefs(self);
    runtime::fields_release(self, localimpl_fields);
    keep_or_free<localimpl_fields>(self);
    Py_TRASHCAN_END
}

PyTypeObject _localimpl_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local._localimpl",
    .tp_basicsize = sizeof(localimpl_object),
    .tp_itemsize = 0,
    .tp_dealloc = localimpl_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_localimpl(args, kwargs, local_type, id_local)\nA class managing thread-local dicts",
    .tp_traverse = traverse_fields<localimpl_fields>,
    .tp_clear = clear_fields<localimpl_fields>,
    .tp_init = localimpl_init,
    .tp_new = new_with_fields<localimpl_fields>,
};

// _localimpl(args, kwargs, local_type, id_local), made through the type's
// own creation and initialisation rather than a type call: the type is
// static, so the call could do nothing else.
Ref make_localimpl(PyObject* args, PyObject* kwargs, PyObject* local_type, PyObject* id_local) {
    Ref self(new_with_fields<localimpl_fields>(&_localimpl_type, nullptr, nullptr));
    PyObject* const values[] = {args, kwargs, local_type, id_local};
    if (!self || localimpl_setup(self.borrow(), values) < 0) return Ref();
    return self;
}

// ============================================================================
// local: the greenlet-local object
// ============================================================================
//
// Every attribute operation decides by the name snapshots taken when the
// object was constructed; the class is not introspected again on the paths
// that reach per-greenlet values.

constexpr Field local_fields[] = {
    {"_local__impl", offsetof(local_object, _local__impl), true},
    {"_local_type_get_descriptors", offsetof(local_object, _local_type_get_descriptors), true},
    {"_local_type_set_or_del_descriptors", offsetof(local_object, _local_type_set_or_del_descriptors), true},
    {"_local_type_del_descriptors", offsetof(local_object, _local_type_del_descriptors), true},
    {"_local_type_set_descriptors", offsetof(local_object, _local_type_set_descriptors), true},
    {"_local_type_vars", offsetof(local_object, _local_type_vars), true},
    {"_local_type", offsetof(local_object, _local_type), true},
};

extern PyTypeObject local_type;

local_object* as_local(PyObject* self) { return reinterpret_cast<local_object*>(self); }

// ============================================================================
// local: the name sets and snapshots of its class
// ============================================================================

// `name in container` for a set that holds None once cleared.
[[gnu::always_inline]] inline int name_in_container(PyObject* container, PyObject* name) {
    if (container == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return -1;
    }
    return PyAnySet_Check(container) ? PySet_Contains(container, name) : PySequence_Contains(container, name);
}

// The same for a name set, inlined where most names are answered by
// reading the slots where their probe starts: absent names, and interned
// names that sit there. For the module's own set of field names, which
// nothing frees while the process lives, so a lookup needs no hold on it.
[[gnu::always_inline]] inline int name_in_module_set(PyObject* container, PyObject* name) {
    const runtime::Membership known = runtime::set_linear_probe(container, name);
    if (known != runtime::Membership::ask) return known == runtime::Membership::present;
    return name_in_container(container, name);
}

// For an object's name sets. Such a set is held while a lookup searches it:
// a name's __eq__, or a planted key's, may change the object's class, which
// replaces its sets.
[[gnu::always_inline]] inline int name_in_object_set(PyObject* container, PyObject* name) {
    const runtime::Membership known = runtime::set_linear_probe(container, name);
    if (known != runtime::Membership::ask) return known == runtime::Membership::present;
    const Ref held = Ref::share(container);
    return name_in_container(container, name);
}

// Whether `name` is one of the names that bypass the local dictionary.
[[gnu::always_inline]] inline int is_field_name(PyObject* name) { return name_in_module_set(_local_attrs, name); }

// String equality with "__dict__": two interned strings are equal only when
// they are the same object, which settles almost every call at once.
bool is_dict_name(PyObject* name) {
    if (name == names.dunder_dict) return true;
    if (PyUnicode_CHECK_INTERNED(name)) return false;
    return PyUnicode_Compare(name, names.dunder_dict) == 0;
}

// Whether mro(), each class's __dict__ and dir() of `type` only read the
// classes' own dictionaries, so that descriptor discovery may read them
// directly: the class and every class of its MRO have exactly `type` as
// metaclass, and none defines `mro`.
bool plain_hierarchy(PyTypeObject* type) {
    if (!Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) || runtime::lookup_in_mro(type, names.mro)) {
        return false;
    }
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (!Py_IS_TYPE(PyTuple_GET_ITEM(mro, i), &PyType_Type)) return false;
    }
    return true;
}

// What one class holds for `name` in its __dict__, found as `name in
// cls.__dict__` and `cls.__dict__[name]` would find it. Sets *found when a
// class holds it; -1 on error.
int class_dict_item(PyObject* cls, PyObject* name, bool plain, Ref* found) {
    if (plain) {
        // cls.__dict__ is a read-only view of the type's own dictionary.
        Ref dict = runtime::type_dict(reinterpret_cast<PyTypeObject*>(cls));
        PyObject* value = dict ? PyDict_GetItemWithError(dict.borrow(), name) : nullptr;
        if (!value) return PyErr_Occurred() ? -1 : 0;
        *found = Ref::share(value);
        return 0;
    }
    Ref class_dict(PyObject_GetAttr(cls, names.dunder_dict));
    if (!class_dict) return -1;
    int holds = PySequence_Contains(class_dict.borrow(), name);
    if (holds <= 0) return holds;
    found->reset(PyObject_GetItem(class_dict.borrow(), name));
    return *found ? 0 : -1;
}

// The name snapshots of a class and the dir() listing they came from.
struct Snapshot {
    Ref gets, dels, set_or_dels, sets;
    Ref listed;
    Ref listed_names;  // set(listed), kept only where the snapshot is kept
    bool pure = true;  // no code but the module's own ran while it was taken

    // What else the walk depended on, noted as it went, so that a kept
    // snapshot can tell whether it still holds. The records have fixed
    // sizes, so that taking a snapshot allocates nothing of its own; a class
    // that needs more is not kept. The class's tag is taken before the walk
    // reads anything: an allocation that collects may run a finalizer that
    // changes the class while the snapshot is taken, which takes that tag
    // back. 0 when the class has none.
    unsigned int owner_version = 0;

    // The types of the attributes that were classified, each once, with
    // the tag each had: what the snapshot depends on besides the class's
    // own MRO. Compared by address only; more than fit make the snapshot
    // not worth keeping, as does a type that can change but has no tag.
    static constexpr int kMaxAttributeTypes = 16;
    struct AttributeType {
        PyTypeObject* type;
        unsigned int version;  // 0 for a static type without a tag (PyCapsule, say), which no code can change
    };
    AttributeType attribute_types[kMaxAttributeTypes] = {};
    int attribute_type_count = 0;
    bool untagged = false;

    // The classified values whose class Python code can assign (instances
    // of heap types, and modules), each with the type it had: assigning a
    // value's __class__ moves no version tag. Borrowed: while the class
    // holds its version tag, its MRO's dictionaries hold these values.
    struct ClassedValue {
        PyObject* value;
        PyTypeObject* type;
    };
    static constexpr int kMaxClassedValues = 32;
    ClassedValue classed_values[kMaxClassedValues] = {};
    int classed_value_count = 0;

    // Notes the attribute that the walk found for a name.
    void note_attribute(PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        const bool heap_type = type->tp_flags & Py_TPFLAGS_HEAPTYPE;
        // Static types other than the module type refuse __class__ assignment.
        if (heap_type || PyModule_Check(value)) {
            if (classed_value_count < kMaxClassedValues) classed_values[classed_value_count] = {value, type};
            ++classed_value_count;
        }
        for (int i = 0; i < attribute_type_count && i < kMaxAttributeTypes; ++i) {
            if (attribute_types[i].type == type) return;
        }
        if (attribute_type_count < kMaxAttributeTypes) {
            const unsigned int version = runtime::type_version(type, names.dunder_get);
            if (!version && heap_type) untagged = true;
            attribute_types[attribute_type_count] = {type, version};
        }
        ++attribute_type_count;
    }

    // Whether the snapshot may be kept: taken of a plain hierarchy, with
    // every tag that it needs, and all it depends on recorded.
    bool keepable() const {
        return pure && owner_version && !untagged && attribute_type_count <= kMaxAttributeTypes &&
               classed_value_count <= kMaxClassedValues;
    }

    // Whether a new walk of `owner`, the class a keepable snapshot was taken
    // of, would give this snapshot again. A class whose metaclass is `type`
    // cannot be given another, so the tags tell, with the classes of the
    // values that could be given another. In this order, as each step makes
    // the next one's reads safe: while the class holds its tag, its MRO's
    // dictionaries still hold the values, so their types can be read; once
    // every value has the type it had, every heap type among the attribute
    // types is still the type of one of them, and so alive, and its tag can
    // be read. (A value's old class may have been freed after the value was
    // given another; static types never are.)
    bool holds(PyTypeObject* owner) const {
        if (!runtime::type_version_holds(owner, owner_version)) return false;
        for (int i = 0; i < classed_value_count; ++i) {
            if (!Py_IS_TYPE(classed_values[i].value, classed_values[i].type)) return false;
        }
        for (int i = 0; i < attribute_type_count; ++i) {
            const AttributeType& attribute = attribute_types[i];
            if (attribute.version && !runtime::type_version_holds(attribute.type, attribute.version)) return false;
        }
        return true;
    }
};

// An object's four name-set fields, each with the snapshot's set for it.
struct NameSetField {
    PyObject* local_object::* field;
    Ref Snapshot::* set;
};
constexpr NameSetField name_set_fields[] = {
    {&local_object::_local_type_get_descriptors, &Snapshot::gets},
    {&local_object::_local_type_set_or_del_descriptors, &Snapshot::set_or_dels},
    {&local_object::_local_type_del_descriptors, &Snapshot::dels},
    {&local_object::_local_type_set_descriptors, &Snapshot::sets},
};

// The four descriptor-name sets of a class: (get, delete, set-or-delete,
// set). A name counts by the type of the attribute that the first class
// along mro() holds for it. The caller adds the traceback entry.
int find_descriptors(PyTypeObject* type, Snapshot* snapshot) {
    PyObject* type_object = reinterpret_cast<PyObject*>(type);
    snapshot->gets.reset(PySet_New(nullptr));
    snapshot->dels.reset(PySet_New(nullptr));
    snapshot->set_or_dels.reset(PySet_New(nullptr));
    snapshot->sets.reset(PySet_New(nullptr));
    if (!snapshot->gets || !snapshot->dels || !snapshot->set_or_dels || !snapshot->sets) return -1;
    const bool plain = plain_hierarchy(type);
    snapshot->pure = plain;
    if (plain) snapshot->owner_version = runtime::type_version(type, names.dunder_get);
    Ref mro;
    if (plain) {
        // mro() would compute exactly __mro__ again.
        mro.reset(PySequence_List(type->tp_mro));
    } else {
        Ref mro_result(PyObject_CallMethodNoArgs(type_object, names.mro));
        if (!mro_result) return -1;
        mro.reset(PySequence_List(mro_result.borrow()));
    }
    if (!mro) return -1;
    snapshot->listed.reset(PyObject_Dir(type_object));
    if (!snapshot->listed) return -1;
    Ref iter(PyObject_GetIter(snapshot->listed.borrow()));
    if (!iter) return -1;
    while (Ref name{PyIter_Next(iter.borrow())}) {
        // A str subclass's __hash__ and __eq__ may run code.
        const bool plain_name = plain && PyUnicode_CheckExact(name.borrow());
        if (!plain_name) snapshot->pure = false;
        Ref attribute;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mro.borrow()) && !attribute; ++i) {
            Ref cls = Ref::share(PyList_GET_ITEM(mro.borrow(), i));
            if (class_dict_item(cls.borrow(), name.borrow(), plain_name, &attribute) < 0) return -1;
        }
        if (!attribute) {
            PyErr_SetObject(PyExc_AttributeError, name.borrow());
            return -1;
        }
        PyObject* attribute_type = reinterpret_cast<PyObject*>(Py_TYPE(attribute.borrow()));
        if (snapshot->pure) snapshot->note_attribute(attribute.borrow());
        struct Kind {
            PyObject* method;
            PyObject* first;
            PyObject* second;
        };
        const Kind kinds[] = {
            {names.dunder_get, snapshot->gets.borrow(), nullptr},
            {names.dunder_delete, snapshot->dels.borrow(), snapshot->set_or_dels.borrow()},
            {names.dunder_set, snapshot->sets.borrow(), nullptr},
        };
        for (const Kind& kind : kinds) {
            int has = runtime::class_has_attribute(attribute_type, kind.method);
            if (has < 0) {
                snapshot->pure = false;
                has = runtime::has_attribute(attribute_type, kind.method);
            }
            if (!has) continue;
            if (PySet_Add(kind.first, name.borrow()) < 0) return -1;
            if (kind.second && PySet_Add(kind.second, name.borrow()) < 0) return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* _local_find_descriptors(local_object* self) {
    Snapshot snapshot;
    if (find_descriptors(Py_TYPE(self), &snapshot) < 0) return fail(site::local_find_descriptors);
    PyObject* result = PyTuple_Pack(4, snapshot.gets.borrow(), snapshot.dels.borrow(), snapshot.set_or_dels.borrow(),
                                    snapshot.sets.borrow());
    if (!result) return fail(site::local_find_descriptors);
    return result;
}

// Snapshots kept for reuse, a few classes' at a time: what find_descriptors
// and dir() give for a class depends only on the dictionaries along its MRO
// and on the attribute types' own MROs, as long as every one of these
// classes is a plain `type` instance (no code of their own can run). While
// the class and every attribute type hold the version tags they had, none of
// that changed, and the kept snapshot is what a new walk would give. Kept
// process-wide, like the rest of the module's state; a slot's snapshot is
// replaced by the next class that maps to the slot.
struct KeptSnapshot {
    PyTypeObject* owner = nullptr;  // compared by address only
    Snapshot* snapshot = nullptr;   // in memory from PyMem_Malloc
};

constexpr size_t kKeptSnapshots = 64;
KeptSnapshot kept_snapshots[kKeptSnapshots];

KeptSnapshot& kept_slot(PyTypeObject* type) {
    return kept_snapshots[(reinterpret_cast<uintptr_t>(type) >> 4) % kKeptSnapshots];
}

// The kept snapshot of `type` if it still holds, else null.
const Snapshot* kept_snapshot(PyTypeObject* type) {
    const KeptSnapshot& kept = kept_slot(type);
    if (kept.owner != type || !kept.snapshot->holds(type)) return nullptr;
    return kept.snapshot;
}

// Keeps `taken`, a snapshot of `type` whose sets went to an object: copies
// of them are kept. A snapshot that cannot be kept, or that the class no
// longer matches, is not. Its memory comes from CPython's allocator, not
// operator new, which cannot fail in a build without exceptions but ends the
// process. Fails only for lack of memory, with the exception set and the
// kept snapshots as they were.
int keep_snapshot(PyTypeObject* type, Snapshot&& taken, PyObject* type_vars) {
    if (!taken.keepable()) return 0;
    // Kept as copies: a set copied from a copy gets a table of the same
    // size, which is filled slot by slot rather than by insertion.
    for (const NameSetField& name_set : name_set_fields) {
        Ref& set = taken.*name_set.set;
        set.reset(PySet_New(set.borrow()));
        if (!set) return -1;
    }
    taken.listed_names.reset(PySet_New(type_vars));
    if (!taken.listed_names) return -1;
    // Asked once the last allocation that may collect is made: any of them
    // since the class's tag was taken may have run code that changed what
    // the walk read. PyMem never collects.
    if (!taken.holds(type)) return 0;
    void* memory = PyMem_Malloc(sizeof(Snapshot));
    if (!memory) {
        PyErr_NoMemory();
        return -1;
    }
    KeptSnapshot& slot = kept_slot(type);
    Snapshot* replaced = std::exchange(slot.snapshot, new (memory) Snapshot(std::move(taken)));
    slot.owner = type;
    if (replaced) {
        replaced->~Snapshot();  // sets and a list of str: freeing them runs no code
        PyMem_Free(replaced);
    }
    return 0;
}

// The object's fields from a kept snapshot of its class: fresh copies of its
// sets and of its set of names.
int reuse_snapshot(local_object* self, PyTypeObject* type, const Snapshot& kept) {
    // Held, not pointed at: a finalizer run by an allocation below may make
    // a local of another class, which can replace the kept snapshot.
    Ref name_sets[std::size(name_set_fields)];
    for (size_t i = 0; i < std::size(name_set_fields); ++i) {
        name_sets[i] = Ref::share((kept.*name_set_fields[i].set).borrow());
    }
    const Ref kept_names = Ref::share(kept.listed_names.borrow());
    for (size_t i = 0; i < std::size(name_set_fields); ++i) {
        Ref own(PySet_New(name_sets[i].borrow()));
        if (!own) return -1;
        runtime::store_field(self->*name_set_fields[i].field, std::move(own));
    }
    runtime::replace_field(self->_local_type, reinterpret_cast<PyObject*>(type));
    // A copy of a set holds the same names as a set made from the list, for
    // less work.
    Ref type_vars(PySet_New(kept_names.borrow()));
    if (!type_vars) return -1;
    runtime::store_field(self->_local_type_vars, std::move(type_vars));
    return 0;
}

// The snapshots of the object's class into its fields, and its dir() as the
// set of its names. The second dir() is the first one's listing again when
// nothing could have changed the class in between.
int take_snapshot(local_object* self) {
    // Held: the walk may run code that assigns the object's __class__.
    const Ref type_object = Ref::share(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    auto* type = reinterpret_cast<PyTypeObject*>(type_object.borrow());
    if (const Snapshot* kept = kept_snapshot(type)) return reuse_snapshot(self, type, *kept);
    Snapshot taken;
    if (find_descriptors(type, &taken) < 0) {
        add_traceback(site::local_find_descriptors);
        return -1;
    }
    for (const NameSetField& name_set : name_set_fields) {
        runtime::replace_field(self->*name_set.field, (taken.*name_set.set).borrow());
    }
    runtime::replace_field(self->_local_type, type_object.borrow());
    Ref listed = taken.pure ? Ref::share(taken.listed.borrow()) : Ref(PyObject_Dir(type_object.borrow()));
    if (!listed) return -1;
    Ref type_vars(PySet_New(listed.borrow()));
    if (!type_vars) return -1;
    if (keep_snapshot(type, std::move(taken), type_vars.borrow()) < 0) return -1;
    runtime::store_field(self->_local_type_vars, std::move(type_vars));
    return 0;
}

// From 3.13 on CPython accepts `obj.__class__ = B` (and object.__setattr__
// to the same effect) between two subclasses of local of the same layout;
// up to 3.12 it refuses. Once accepted, the object is one of the new class:
// it takes the snapshots that its construction would take, and keeps its
// per-greenlet dictionaries. A cleared object (None) has no class to follow.
// Rare, and kept out of line of the attribute paths that check for it.
[[gnu::noinline]] int follow_class_change(local_object* self) {
    if (!PyType_Check(self->_local_type)) return 0;
    return take_snapshot(self);
}

// Whether the object's class is no longer the one its snapshots were taken of.
[[gnu::always_inline]] inline bool class_changed(const local_object* self) {
    return self->_local_type != reinterpret_cast<PyObject*>(Py_TYPE(self));
}

// ============================================================================
// local: construction
// ============================================================================

// Whether the class's __init__ is object's own, which takes no arguments.
int inherits_object_init(PyObject* type) {
    Ref type_init(PyObject_GetAttr(type, names.dunder_init));
    if (!type_init) return -1;
    Ref object_init(PyObject_GetAttr(cached.object, names.dunder_init));
    if (!object_init) return -1;
    Ref same(PyObject_RichCompare(type_init.borrow(), object_init.borrow(), Py_EQ));
    if (!same) return -1;
    return PyObject_IsTrue(same.borrow());
}

// The construction step of every new local object, before any __init__.
int local_cinit(local_object* self, PyObject* args, PyObject* kw) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (PyTuple_GET_SIZE(args) != 0 || PyDict_GET_SIZE(kw) != 0) {
        // Arguments are for an __init__ of the class's own; object's takes none.
        int refused = inherits_object_init(type);
        if (refused < 0) return fail(site::local_cinit);
        if (refused) {
            Ref error(PyObject_CallFunctionObjArgs(cached.TypeError, names.init_args_message, args, kw, nullptr));
            if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.borrow())), error.borrow());
            return fail(site::local_cinit);
        }
    }
    Ref own_id = id_of(reinterpret_cast<PyObject*>(self));
    if (!own_id) return fail(site::local_cinit);
    Ref impl = make_localimpl(args, kw, type, own_id.borrow());
    if (!impl || runtime::check_convertible(impl.borrow(), &_localimpl_type) < 0) return fail(site::local_cinit);
    runtime::store_field(self->_local__impl, std::move(impl));
    if (take_snapshot(self) < 0) return fail(site::local_cinit);
    return 0;
}

PyObject* local_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    // object's creation raises CPython's own error for abstract classes.
    Ref self(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT ? PyBaseObject_Type.tp_new(type, constants.empty_tuple, nullptr)
                                                     : type->tp_alloc(type, 0));
    if (!self) return nullptr;
    local_object* local = as_local(self.borrow());
    local->vtab = &local_methods;
    runtime::fields_set_none(self.borrow(), local_fields);
    if (kwds && runtime::check_keywords_are_strings("__cinit__", kwds) < 0) return fail(site::local_cinit);
    Ref kw(kwds ? PyDict_Copy(kwds) : PyDict_New());
    if (!kw || local_cinit(local, args, kw.borrow()) < 0) return nullptr;
    return self.release();
}

// ============================================================================
// local: the dictionary fetch
// ============================================================================

// Whether looking __init__ up on `self` and calling it with the remembered
// arguments runs no Python code and does nothing. The lookup: for a plain
// `local`, or an instance whose type reads attributes with local's own slot,
// whose class (the one its snapshot was taken of) is a plain `type` instance
// without an `mro` of its own, lists __init__ among its names with __get__,
// and finds object's __init__ first along its MRO, the read protocol binds
// that slot wrapper. The call: object.__init__ ignores the arguments of a
// type that overrides only __new__, as `local` and such subclasses do.
bool init_is_quiet(local_object* self) {
    PyTypeObject* own_type = Py_TYPE(self);
    if (own_type->tp_init != PyBaseObject_Type.tp_init || own_type->tp_new == PyBaseObject_Type.tp_new ||
        class_changed(self)) {
        return false;
    }
    if (own_type == &local_type) return true;
    PyObject* owner = self->_local_type;
    if (own_type->tp_getattro != local_type.tp_getattro || !Py_IS_TYPE(owner, &PyType_Type)) return false;
    auto* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    PyObject* object_init = runtime::lookup_in_mro(&PyBaseObject_Type, names.dunder_init);
    if (runtime::lookup_in_mro(owner_type, names.mro) ||
        runtime::lookup_in_mro(owner_type, names.dunder_init) != object_init) {
        return false;
    }
    for (PyObject* listed : {self->_local_type_vars, self->_local_type_get_descriptors}) {
        if (!Py_IS_TYPE(listed, &PySet_Type)) return false;
        const Ref held = Ref::share(listed);  // a planted key's __eq__ may change the object's class
        int holds = PySet_Contains(listed, names.dunder_init);
        if (holds < 0) PyErr_Clear();  // only a planted key's __eq__ can fail; the full path will again
        if (holds != 1) return false;
    }
    return true;
}

// Whether a greenlet's first use of `self` runs none of the object's, the
// class's or the greenlet's code, so that none of it can see the KeyError
// handler or the __init__ call: __init__ is quiet (above); the greenlet is a
// plain greenlet whose __dict__ is a plain dict (or not made yet) of a few
// str keys, whose searches compare no key of anyone's code, holding neither
// `rawlink` nor the registry's key, so that linking it to the registry only
// allocates and stores; and weak references are made by
// weakref.ref itself. What can still run is a finalizer, when one of those
// allocations collects (up to 3.11; from 3.12 the collector runs only
// between bytecodes): it would see no KeyError being handled. That is
// accepted, as nothing it could do depends on it.
bool first_use_runs_no_code(local_object* self, localimpl_object* registry, PyObject* greenlet) {
    PyObject** dict_slot = plain_greenlet_dict_slot(greenlet);
    if (!dict_slot || ref != reinterpret_cast<PyObject*>(&_PyWeakref_RefType)) return false;
    // Missing arguments (None) would fail the call.
    if (!PyTuple_CheckExact(registry->localargs) || !PyDict_CheckExact(registry->localkwargs) ||
        !PyUnicode_CheckExact(registry->key) || greenlet_type_lookup(names.rawlink) || !init_is_quiet(self)) {
        return false;
    }
    if (!*dict_slot) return true;
    // A few keys are looked at: a greenlet that holds more takes the full path.
    constexpr Py_ssize_t kMostKeysLookedAt = 8;
    PyObject* dict = *dict_slot;
    return PyDict_CheckExact(dict) &&
           runtime::holds_only_strs_other_than(dict, names.rawlink, registry->key, kMostKeysLookedAt);
}

// Makes the pending error of a first use that ran without its KeyError
// handler look as it would had it escaped that handler: its context is the
// KeyError, with this function's traceback entry, whose own context is the
// exception that was being handled before.
void chain_to_missing_key(PyObject* current_id) {
    runtime::CaughtException error = runtime::CaughtException::take();
    PyErr_SetObject(PyExc_KeyError, current_id);
    add_traceback(site::local_get_dict);
    runtime::restore_with_context(std::move(error), runtime::CaughtException::take());
}

// The first access of a greenlet to an object: create and register its
// dictionary, then run __init__ with the construction arguments. It runs as
// the handler of the lookup's KeyError, which sys.exc_info() reports
// meanwhile and which becomes the context of any error escaping __init__.
// Where none of that code runs, it cannot tell the handler and the call of
// object.__init__ from their absence, and both are left out. Kept out of
// line: inlined, it spread the lookup after a switch, which runs beside
// greenlet's own switching code, over twice the instruction cache lines.
[[gnu::noinline]] Ref fetch_dict_first_use(local_object* self, PyObject* impl_object, Ref current,
                                           PyObject* current_id) {
    if (first_use_runs_no_code(self, as_localimpl(impl_object), current.borrow())) {
        Ref localdict(_localimpl_create_dict(as_localimpl(impl_object), reinterpret_cast<PyGreenlet*>(current.borrow()),
                                             current_id));
        if (localdict) return localdict;
        chain_to_missing_key(current_id);
        return fail(site::local_get_dict);
    }
    Ref impl = Ref::share(impl_object);  // __init__ may run anything; the registry must stay
    runtime::HandledException saved;     // put back on every way out
    PyErr_SetObject(PyExc_KeyError, current_id);
    add_traceback(site::local_get_dict);
    runtime::HandledException::handle(runtime::CaughtException::take());

    auto* registry = as_localimpl(impl.borrow());
    Ref localdict(_localimpl_create_dict(registry, reinterpret_cast<PyGreenlet*>(current.borrow()), current_id));
    // Not held across __init__: a greenlet's own suspended stack is invisible
    // to the collector, so a greenlet dropped while it waits inside __init__
    // could never be freed. The registry and the dictionary are what must stay.
    current.reset();
    if (!localdict) return fail(site::local_get_dict);
    Ref init(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), names.dunder_init));
    if (!init) return fail(site::local_get_dict);
    Ref result = call_with_construction_arguments(init.borrow(), registry);
    if (!result) return fail(site::local_get_dict);
    return localdict;
}

// Whether a registry's memo still says what dicts[id(last_greenlet)] gives.
bool memo_is_current(const localimpl_object* registry, PyObject* dicts) {
    return registry->last_version != 0 && registry->last_dicts == dicts &&
           registry->last_version == runtime::dict_version(dicts);
}

// The current greenlet's dictionary for `self` when the memo cannot answer
// from the stamp alone: asks greenlet for the current greenlet, then looks
// its id up (creating the dictionary, with a run of __init__, on the
// greenlet's first access) unless the memo is that greenlet's.
PyObject* fetch_dict_by_lookup(local_object* self, PyThreadState* thread) {
    // getcurrent() comes first: greenlet kills there the greenlets of this
    // thread that were dropped in another thread, and their finally blocks
    // may switch, re-initialise the registry or free its entries. So every
    // field is read after it, and the stamp is taken after it too: it is
    // then the stamp of the greenlet it returned.
    Ref current(getcurrent());
    if (!current) return fail(site::local_get_dict);
    const runtime::SwitchStamp now = runtime::switch_stamp(thread);
    // Borrowed: only the collector's clear replaces the field, and the
    // object, which the caller holds, is not garbage. A re-initialisation
    // keeps the registry and replaces its dicts.
    PyObject* impl = self->_local__impl;
    if (check_registry(impl) < 0) return fail(site::local_get_dict);
    localimpl_object* registry = as_localimpl(impl);
    // The memo's greenlet may have died since, and this one be the next made
    // at its address: the entry says which it is.
    if (memo_is_current(registry, registry->dicts) && registry->last_greenlet == current.borrow() &&
        entry_refers_to(registry->last_entry, current.borrow())) {
        if (switches_move_stamps) registry->last_switch = now;
        return new_ref(as_entry(registry->last_entry)->localdict);
    }
    Ref current_id = greenlet_id_of(current.borrow());
    if (!current_id) return fail(site::local_get_dict);
    // Held across the lookup: a key's own __eq__ may replace the registry's
    // dicts, and the lookup goes on in the one it started with.
    Ref dicts = Ref::share(registry->dicts);
    if (runtime::none_guard_subscript(dicts.borrow()) < 0) return fail(site::local_get_dict);
    PyObject* entry = lookup_greenlet_id(dicts.borrow(), current.borrow(), current_id.borrow());
    if (entry) {
        if (check_entry(entry) < 0) return fail(site::local_get_dict);
        // A dead greenlet's entry is dropped, and this greenlet makes its first use.
        if (!entry_refers_to(entry, current.borrow()) && dropped_if_stale(dicts.borrow(), current_id.borrow(), entry)) {
            entry = nullptr;
        }
    }
    if (!entry) {
        if (PyErr_Occurred()) return fail(site::local_get_dict);
        return fetch_dict_first_use(self, impl, std::move(current), current_id.borrow()).release();
    }
    // Only while ids are addresses is a greenlet's address its key. The memo
    // is of the dicts the registry holds now, looked up with no code run
    // since: a key's __eq__ that ran has left another dicts or a moved stamp.
    if (id_is_builtin && registry->dicts_tracked && dicts.borrow() == registry->dicts) {
        registry->last_dicts = dicts.borrow();
        registry->last_version = runtime::dict_version(dicts.borrow());
        registry->last_greenlet = current.borrow();
        registry->last_switch = switches_move_stamps ? now : runtime::SwitchStamp{};
        registry->last_entry = entry;
    }
    return new_ref(as_entry(entry)->localdict);
}

// The memo's answer, borrowed, when it stands for the running greenlet: the
// same greenlet asking again of an unchanged `dicts`, whose lookup by id
// would find the same entry, with nothing switched since that greenlet was
// last seen running, so that it is the one running now. Null otherwise.
[[gnu::always_inline]] inline PyObject* fetch_dict_from_memo(local_object* self, PyThreadState* thread) {
    PyObject* impl = self->_local__impl;
    if (impl == Py_None) return nullptr;
    const localimpl_object* registry = as_localimpl(impl);
    if (!memo_is_current(registry, registry->dicts) || registry->last_switch != runtime::switch_stamp(thread)) {
        return nullptr;
    }
    return as_entry(registry->last_entry)->localdict;
}

// The current greenlet's dictionary for `self`, created (with a run of
// __init__) on the greenlet's first access. The commonest answer is the
// memo's, inlined into the attribute paths; the rest is one call for the
// current greenlet and one dictionary probe by its id.
[[gnu::always_inline]] inline Ref fetch_dict(local_object* self) {
    PyThreadState* thread = PyThreadState_Get();
    if (PyObject* localdict = fetch_dict_from_memo(self, thread)) return Ref::share(localdict);
    return Ref(fetch_dict_by_lookup(self, thread));
}

// The same, as the C-level interface hands it out.
PyObject* _local_get_dict(local_object* self) { return fetch_dict(self).release(); }

// ============================================================================
// local: the attribute slots
// ============================================================================

// A class attribute found along the MRO, bound through its type's __get__.
// The name was a descriptor when the object was built; a value whose type
// has no __get__ now (the class attribute was replaced since, by a mock for
// instance) is returned as it is, as ordinary attribute lookup would.
Ref bind_class_attribute(PyObject* value, PyObject* object, PyObject* owner) {
    return runtime::descriptor_get<runtime::optional_attribute>(value, object, owner, names.dunder_get);
}

// The class attribute behind `name` found by walking owner.mro() and the
// classes' __dict__, passed through its __get__; empty without an exception
// when no class holds it. `owner` is the object's class, borrowed: mro() may
// assign the object's class, and that walk holds it.
Ref get_through_mro(local_object* self, PyObject* owner, PyObject* name) {
    PyObject* object = reinterpret_cast<PyObject*>(self);
    // For a class of metaclass `type` that defines no `mro` of its own,
    // mro() gives its __mro__ and each class's __dict__ shows its own
    // dictionary: the walk is the type's own lookup, which is cached. That
    // lookup swallows errors of the name's __hash__ and __eq__, so it stands
    // in for the walk only for an exact str, whose comparisons cannot raise.
    if (Py_IS_TYPE(owner, &PyType_Type) && PyUnicode_CheckExact(name)) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(owner);
        if (!runtime::lookup_in_mro(type, names.mro)) {
            Ref value = Ref::share(runtime::lookup_in_mro(type, name));
            if (!value) return value;
            return bind_class_attribute(value.borrow(), object, owner);
        }
    }
    const Ref held = Ref::share(owner);
    Ref mro(PyObject_CallMethodNoArgs(owner, names.mro));
    if (!mro) return mro;
    Ref iter(PyObject_GetIter(mro.borrow()));
    if (!iter) return iter;
    while (Ref cls{PyIter_Next(iter.borrow())}) {
        Ref class_dict(PyObject_GetAttr(cls.borrow(), names.dunder_dict));
        if (!class_dict) return class_dict;
        int holds = PySequence_Contains(class_dict.borrow(), name);
        if (holds < 0) return Ref();
        if (!holds) continue;
        Ref value(PyObject_GetItem(class_dict.borrow(), name));
        if (!value) return value;
        return bind_class_attribute(value.borrow(), object, owner);
    }
    return Ref();
}

// A subclass instance, `name` absent from the local dictionary.
Ref getattribute_from_class(local_object* self, PyObject* name) {
    int in_vars = name_in_object_set(self->_local_type_vars, name);
    if (in_vars < 0) return Ref();
    if (in_vars) {
        int is_get = name_in_object_set(self->_local_type_get_descriptors, name);
        if (is_get < 0) return Ref();
        // Read after the probes, whose name's __eq__ may assign the
        // object's class.
        PyObject* owner = self->_local_type;
        if (!is_get) return runtime::class_attribute(owner, name);
        Ref found = get_through_mro(self, owner, name);
        if (found || PyErr_Occurred()) return found;
    }
    const Ref held = Ref::share(self->_local_type);  // the fallback runs the class's code, and uses it after
    PyObject* owner = held.borrow();
    if (runtime::has_attribute(owner, names.dunder_getattr)) {
        Ref fallback(PyObject_GetAttr(owner, names.dunder_getattr));
        if (!fallback) return fallback;
        return Ref(PyObject_CallFunctionObjArgs(fallback.borrow(), reinterpret_cast<PyObject*>(self), name, nullptr));
    }
    Ref class_name(PyObject_GetAttr(owner, names.dunder_name));
    if (class_name) PyErr_Format(PyExc_AttributeError, "%R object has no attribute '%S'", class_name.borrow(), name);
    return Ref();
}

// A subclass instance, `name` present in the local dictionary with `value`.
Ref getattribute_shadowed(local_object* self, PyObject* name, PyObject* value) {
    Ref held = Ref::share(value);  // the set probes below may run a str subclass's __eq__
    int in_vars = name_in_object_set(self->_local_type_vars, name);
    if (in_vars <= 0) return in_vars < 0 ? Ref() : std::move(held);
    int is_get = name_in_object_set(self->_local_type_get_descriptors, name);
    if (is_get <= 0) return is_get < 0 ? Ref() : std::move(held);
    int is_data = name_in_object_set(self->_local_type_set_or_del_descriptors, name);
    if (is_data <= 0) return is_data < 0 ? Ref() : std::move(held);
    // Properties and slots win over the greenlet's value.
    const Ref owner = Ref::share(self->_local_type);  // the lookup and __get__ may change the object's class
    Ref descr = runtime::class_attribute(owner.borrow(), name);
    if (!descr) return descr;
    return runtime::descriptor_get<runtime::attribute>(descr.borrow(), reinterpret_cast<PyObject*>(self),
                                                       owner.borrow(), names.dunder_get);
}

PyObject* local_getattro(PyObject* object, PyObject* name) {
    local_object* self = as_local(object);
    if (runtime::check_attribute_name(name) < 0) return fail(site::local_getattribute);
    int is_field = is_field_name(name);
    if (is_field < 0) return fail(site::local_getattribute);
    if (is_field) {
        PyObject* result = PyObject_GenericGetAttr(object, name);
        if (!result) return fail(site::local_getattribute);
        return result;
    }
    Ref localdict = fetch_dict(self);
    if (!localdict) return fail(site::local_getattribute);
    if (is_dict_name(name)) return localdict.release();
    // After the fetch, which may run __init__.
    if (class_changed(self) && follow_class_change(self) < 0) return fail(site::local_getattribute);
    if (!PyDict_Check(localdict.borrow())) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return fail(site::local_getattribute);
    }
    PyObject* value = PyDict_GetItemWithError(localdict.borrow(), name);
    if (!value && PyErr_Occurred()) return fail(site::local_getattribute);
    Ref result;
    if (self->_local_type == reinterpret_cast<PyObject*>(&local_type)) {
        result = value ? Ref::share(value) : Ref(PyObject_GenericGetAttr(object, name));
    } else {
        result = value ? getattribute_shadowed(self, name, value) : getattribute_from_class(self, name);
    }
    if (!result) return fail(site::local_getattribute);
    return result.release();
}

// The entry of __setattr__, which the slot below adds; so too for __delattr__.
int local_setattr(local_object* self, PyObject* name, PyObject* value) {
    PyObject* object = reinterpret_cast<PyObject*>(self);
    if (is_dict_name(name)) {
        PyErr_Format(PyExc_AttributeError, "%R object attribute '__dict__' is read-only", Py_TYPE(self));
        return -1;
    }
    int is_field = is_field_name(name);
    if (is_field < 0) return -1;
    if (is_field) {
        // object.__setattr__ itself, with CPython's own checks.
        Ref setter(PyObject_GetAttr(cached.object, names.dunder_setattr));
        if (!setter) return -1;
        Ref result(PyObject_CallFunctionObjArgs(setter.borrow(), object, name, value, nullptr));
        return result ? 0 : -1;
    }
    // Fetched before any descriptor is consulted: a greenlet's first
    // assignment runs __init__ even when it goes to a property.
    Ref localdict = fetch_dict(self);
    if (!localdict) return -1;
    if (class_changed(self) && follow_class_change(self) < 0) return -1;  // after a lazy __init__
    if (self->_local_type != reinterpret_cast<PyObject*>(&local_type)) {
        int in_vars = name_in_object_set(self->_local_type_vars, name);
        int is_set = in_vars > 0 ? name_in_object_set(self->_local_type_set_descriptors, name) : in_vars;
        if (is_set < 0) return -1;
        if (is_set) {
            Ref descr = runtime::class_attribute_or(self->_local_type, name, _marker);
            return descr ? runtime::descriptor_set(descr.borrow(), object, value, names.dunder_set) : -1;
        }
    }
    if (runtime::none_guard_subscript(localdict.borrow()) < 0) return -1;
    return PyDict_SetItem(localdict.borrow(), name, value);
}

int local_delattr(local_object* self, PyObject* name) {
    PyObject* object = reinterpret_cast<PyObject*>(self);
    if (is_dict_name(name)) {
        Ref cls(PyObject_GetAttr(object, names.dunder_class));
        if (!cls) return -1;
        Ref class_name(PyObject_GetAttr(cls.borrow(), names.dunder_name));
        if (!class_name) return -1;
        PyErr_Format(PyExc_AttributeError, "%R object attribute '__dict__' is read-only", class_name.borrow());
        return -1;
    }
    if (class_changed(self) && follow_class_change(self) < 0) return -1;
    int in_vars = name_in_object_set(self->_local_type_vars, name);
    int is_del = in_vars > 0 ? name_in_object_set(self->_local_type_del_descriptors, name) : in_vars;
    if (is_del < 0) return -1;
    if (is_del) {
        // Goes to the descriptor without fetching the local dictionary, so no __init__ runs.
        Ref descr = runtime::class_attribute_or(self->_local_type, name, _marker);
        return descr ? runtime::descriptor_set(descr.borrow(), object, nullptr, names.dunder_delete) : -1;
    }
    Ref localdict = fetch_dict(self);
    if (!localdict || runtime::none_guard_subscript(localdict.borrow()) < 0) return -1;
    if (PyDict_DelItem(localdict.borrow(), name) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    // AttributeError(name), raised while handling the KeyError: the caught
    // KeyError carries this function's entry and becomes the context.
    add_traceback(site::local_delattr);
    const auto key_error = runtime::CaughtException::take();
    PyErr_SetObject(PyExc_AttributeError, name);
    runtime::restore_with_context(runtime::CaughtException::take(), key_error);
    return -1;
}

int local_setattro(PyObject* object, PyObject* name, PyObject* value) {
    const Site& entry = value ? site::local_setattr : site::local_delattr;
    if (runtime::check_attribute_name(name) < 0) return fail(entry);
    if (value ? local_setattr(as_local(object), name, value) < 0 : local_delattr(as_local(object), name) < 0) {
        return fail(entry);
    }
    return 0;
}

void local_dealloc(PyObject* object) {
    // A subclass's __del__ runs first and may resurrect the object.
    if (Py_TYPE(object)->tp_finalize && PyObject_CallFinalizerFromDealloc(object) < 0) return;
    PyObject_GC_UnTrack(object);
    Py_TRASHCAN_BEGIN(object, local_dealloc)
    runtime::fields_release(object, local_fields);
    Py_TYPE(object)->tp_free(object);
    Py_TRASHCAN_END
}

PyTypeObject local_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tarnix._local.local",
    .tp_basicsize = sizeof(local_object),
    .tp_itemsize = 0,
    .tp_dealloc = local_dealloc,
    .tp_getattro = local_getattro,
    .tp_setattro = local_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "\n    An object whose attributes are greenlet-local.\n    ",
    .tp_traverse = traverse_fields<local_fields>,
    .tp_clear = clear_fields<local_fields>,
    .tp_new = local_new,
};

// ============================================================================
// Copying: copy.copy(obj) and obj.__copy__()
// ============================================================================
//
// A copy is a new object of the same class, constructed with the remembered
// arguments, whose dictionary for the current greenlet is a shallow copy of
// the source's; no other greenlet's values are copied.

// dicts[id(current greenlet)] of a registry, as an entry; empty with
// KeyError(id) when the greenlet has none.
Ref current_entry(PyObject* impl, PyObject* current_id) {
    if (check_registry(impl) < 0) return Ref();
    Ref dicts = Ref::share(as_localimpl(impl)->dicts);  // a key's __eq__ may replace it during the lookup
    if (runtime::none_guard_subscript(dicts.borrow()) < 0) return Ref();
    PyObject* entry = PyDict_GetItemWithError(dicts.borrow(), current_id);
    if (!entry) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, current_id);
        return Ref();
    }
    if (check_entry(entry) < 0) return Ref();
    if (entry_is_stale(entry)) {
        // A dead greenlet's, which the current one has not used: missing.
        if (drop_stale_entry(dicts.borrow(), current_id) == 0) PyErr_SetObject(PyExc_KeyError, current_id);
        return Ref();
    }
    return Ref::share(entry);
}

// The current greenlet's id.
Ref current_greenlet_id() {
    Ref current(getcurrent());
    if (!current) return current;
    return greenlet_id_of(current.borrow());
}

// Installs `duplicate` as the current greenlet's dictionary of the new object
// `self`, keeping the weak reference to the greenlet that its registry made.
PyObject* _local__copy_dict_from(local_object* self, localimpl_object* impl, PyObject* duplicate) {
    Ref current_id = current_greenlet_id();
    if (!current_id) return fail(site::local_copy_dict_from);
    Ref new_impl = Ref::share(self->_local__impl);
    if (runtime::assertions_enabled() && new_impl.borrow() == reinterpret_cast<PyObject*>(impl)) {
        PyErr_SetNone(PyExc_AssertionError);
        return fail(site::local_copy_dict_from);
    }
    Ref entry = current_entry(new_impl.borrow(), current_id.borrow());
    if (!entry) return fail(site::local_copy_dict_from);
    // Held: the new entry's allocation may collect, and a finalizer may
    // re-initialise the entry read.
    Ref wrgreenlet = Ref::share(as_entry(entry.borrow())->wrgreenlet);
    Ref replacement = make_entry(wrgreenlet.borrow(), duplicate);
    if (!replacement) return fail(site::local_copy_dict_from);
    if (put_entry(as_localimpl(new_impl.borrow()), current_id.borrow(), replacement.borrow()) < 0) {
        return fail(site::local_copy_dict_from);
    }
    Py_RETURN_NONE;
}

PyObject* copy_python_method(PyObject* self, PyObject* unused);

// The copy itself, with the source `self` left unchanged on any failure. The
// caller adds the traceback entry.
Ref copy_local(local_object* self) {
    Ref impl = Ref::share(self->_local__impl);
    Ref current_id = current_greenlet_id();
    if (!current_id) return current_id;
    Ref entry = current_entry(impl.borrow(), current_id.borrow());
    if (!entry) return entry;
    Ref source = Ref::share(as_entry(entry.borrow())->localdict);  // the copy function may re-initialise the entry
    Ref duplicate(PyObject_CallOneArg(copy, source.borrow()));
    if (!duplicate || runtime::check_exact(duplicate.borrow(), &PyDict_Type, false) < 0) return Ref();
    auto* registry = as_localimpl(impl.borrow());
    Ref made = call_with_construction_arguments(reinterpret_cast<PyObject*>(Py_TYPE(self)), registry);
    // None would pass as "no object" below; a copy must be a local object.
    if (!made || runtime::check_convertible(made.borrow(), &local_type, false) < 0) return Ref();
    Ref installed(_local__copy_dict_from(as_local(made.borrow()), registry, duplicate.borrow()));
    if (!installed) return installed;
    return made;
}

// The method-table entry: honours a __copy__ override of a Python subclass
// unless told to skip dispatch.
PyObject* copy_table_entry(local_object* self, int skip_dispatch) {
    PyTypeObject* type = Py_TYPE(self);
    if (!skip_dispatch &&
        (type->tp_dictoffset != 0 || (type->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)))) {
        Ref method(PyObject_GetAttr(reinterpret_cast<PyObject*>(self), names.dunder_copy));
        if (!method) return fail(site::local_copy);
        bool own_entry = PyCFunction_Check(method.borrow()) &&
                         reinterpret_cast<PyCFunctionObject*>(method.borrow())->m_ml->ml_meth == copy_python_method;
        if (!own_entry) {
            Ref result(PyObject_CallNoArgs(method.borrow()));
            if (!result || runtime::check_convertible(result.borrow(), &local_type) < 0) return fail(site::local_copy);
            return result.release();
        }
    }
    Ref result = copy_local(self);
    if (!result) return fail(site::local_copy);
    return result.release();
}

// local.__copy__(self): the Python-level method.
PyObject* copy_python_method(PyObject* self, PyObject*) {
    if (!PyObject_TypeCheck(self, &local_type)) {
        PyErr_Format(PyExc_TypeError, "descriptor '__copy__' requires a '%.100s' object but received a '%.100s'",
                     local_type.tp_name, Py_TYPE(self)->tp_name);
        return fail(site::local_copy);
    }
    return as_local(self)->vtab->__copy__(as_local(self), 1);
}

PyMethodDef copy_python_method_def = {"__copy__", copy_python_method, METH_NOARGS, "local.__copy__(self) -> local"};

// ============================================================================
// Module-level functions
// ============================================================================

PyObject* greenlet_init_impl(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef greenlet_init_def = {"lambda", greenlet_init_impl, METH_NOARGS, nullptr};

// The debug listing of one greenlet's local dictionaries: a list of
// (localtypeid, local dictionary) pairs, read from the greenlet's side, in
// the order of its __dict__. The flag is for callers that skip dispatch.
PyObject* all_local_dicts_for_greenlet(PyGreenlet* greenlet_record, int /*skip_dispatch*/) {
    PyObject* greenlet = reinterpret_cast<PyObject*>(greenlet_record);
    Ref result(PyList_New(0));
    if (!result) return fail(site::all_local_dicts_for_greenlet);
    Ref greenlet_id = greenlet_id_of(greenlet);
    if (!greenlet_id) return fail(site::all_local_dicts_for_greenlet);
    Ref greenlet_dict(PyObject_GetAttr(greenlet, names.dunder_dict));
    if (!greenlet_dict || runtime::check_exact(greenlet_dict.borrow(), &PyDict_Type) < 0) {
        return fail(site::all_local_dicts_for_greenlet);
    }
    if (greenlet_dict.borrow() == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
        return fail(site::all_local_dicts_for_greenlet);
    }
    PyObject* items = greenlet_dict.borrow();
    const Py_ssize_t size = PyDict_GET_SIZE(items);
    Py_ssize_t pos = 0;
    PyObject *borrowed_key, *borrowed_value;
    for (;;) {
        // The weak-reference calls below may run callbacks that change this dict.
        if (PyDict_GET_SIZE(items) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return fail(site::all_local_dicts_for_greenlet);
        }
        if (!PyDict_Next(items, &pos, &borrowed_key, &borrowed_value)) break;
        Ref key = Ref::share(borrowed_key);
        Ref value = Ref::share(borrowed_value);
        if (runtime::check_exact(key.borrow(), &PyUnicode_Type) < 0) return fail(site::all_local_dicts_for_greenlet);
        if (key.borrow() == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'startswith'");
            return fail(site::all_local_dicts_for_greenlet);
        }
        if (!PyUnicode_Check(key_prefix)) {
            PyErr_Format(PyExc_TypeError, "startswith first arg must be str or a tuple of str, not %.100s",
                         Py_TYPE(key_prefix)->tp_name);
            return fail(site::all_local_dicts_for_greenlet);
        }
        Py_ssize_t prefixed = PyUnicode_Tailmatch(key.borrow(), key_prefix, 0, PY_SSIZE_T_MAX, -1);
        if (prefixed < 0) return fail(site::all_local_dicts_for_greenlet);
        if (!prefixed) continue;
        Ref impl(PyObject_CallNoArgs(value.borrow()));
        if (!impl || runtime::check_convertible(impl.borrow(), &_localimpl_type) < 0) {
            return fail(site::all_local_dicts_for_greenlet);
        }
        if (impl.borrow() == Py_None) continue;                      // the registry died
        Ref dicts = Ref::share(as_localimpl(impl.borrow())->dicts);  // a key's __eq__ may replace it
        if (dicts.borrow() == Py_None) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
            return fail(site::all_local_dicts_for_greenlet);
        }
        Ref entry = Ref::share(PyDict_GetItemWithError(dicts.borrow(), greenlet_id.borrow()));
        if (!entry && PyErr_Occurred()) return fail(site::all_local_dicts_for_greenlet);
        if (!entry) continue;  // this greenlet's entry is gone already
        if (runtime::check_convertible(entry.borrow(), &_localimpl_dict_entry_type) < 0) {
            return fail(site::all_local_dicts_for_greenlet);
        }
        if (entry.borrow() == Py_None) continue;
        if (entry_is_stale(entry.borrow())) {
            // A dead greenlet's, at this greenlet's address: this one holds
            // nothing for that registry.
            if (drop_stale_entry(dicts.borrow(), greenlet_id.borrow()) < 0) {
                return fail(site::all_local_dicts_for_greenlet);
            }
            continue;
        }
        if (runtime::assertions_enabled()) {
            Ref wrgreenlet = Ref::share(as_entry(entry.borrow())->wrgreenlet);  // held: the call may drop it
            Ref referent = runtime::call_weak_reference(wrgreenlet.borrow());
            if (!referent) return fail(site::all_local_dicts_for_greenlet);
            if (referent.borrow() != greenlet) {
                PyErr_SetNone(PyExc_AssertionError);
                return fail(site::all_local_dicts_for_greenlet);
            }
        }
        // Held: the pair's allocation may collect, and a finalizer may
        // re-initialise the registry or the entry.
        Ref localtypeid = Ref::share(as_localimpl(impl.borrow())->localtypeid);
        Ref localdict = Ref::share(as_entry(entry.borrow())->localdict);
        Ref pair(PyTuple_Pack(2, localtypeid.borrow(), localdict.borrow()));
        if (!pair || PyList_Append(result.borrow(), pair.borrow()) < 0) {
            return fail(site::all_local_dicts_for_greenlet);
        }
    }
    return result.release();
}

PyObject* all_local_dicts_for_greenlet_impl(PyObject*, PyObject* greenlet) {
    if (runtime::check_argument_type(greenlet, greenlet_type, "greenlet") < 0) {
        return fail(site::all_local_dicts_for_greenlet);
    }
    return all_local_dicts_for_greenlet(reinterpret_cast<PyGreenlet*>(greenlet), 0);
}

PyMethodDef all_local_dicts_for_greenlet_def = {
    "all_local_dicts_for_greenlet", all_local_dicts_for_greenlet_impl, METH_O,
    "all_local_dicts_for_greenlet(greenlet greenlet)\n\n"
    "    Internal debug helper for getting the local values associated\n"
    "    with a greenlet. This is subject to change or removal at any time.\n\n"
    "    :return: A list of ((type, id), {}) pairs, where the first element\n"
    "      is the type and id of the local object and the second object is its\n"
    "      instance dictionary, as seen from this greenlet.\n\n"
    "    .. versionadded:: 0.1.0\n"
    "    "};

// The construction hook, the module's `__new__(cls, *args, **kw)`: creates an
// object through object's creation and runs its __cinit__ with the arguments
// after the first.
PyObject* construction_hook_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* const params[] = {names.cls};
    PyObject* cls;
    Ref star_args, star_kw;
    Signature sig{"__new__", params, 1, true, true};
    if (runtime::parse_arguments(sig, args, nargs, Keywords::from_vector(kwnames, args + nargs), &cls, &star_args,
                                 &star_kw) < 0) {
        return fail(site::construction_hook);
    }
    Ref super_object(
        PyObject_CallFunctionObjArgs(cached.super_, reinterpret_cast<PyObject*>(&local_type), cls, nullptr));
    if (!super_object) return fail(site::construction_hook);
    Ref creation(PyObject_GetAttr(super_object.borrow(), names.dunder_new));
    if (!creation) return fail(site::construction_hook);
    Ref self(PyObject_CallOneArg(creation.borrow(), cls));
    if (!self) return fail(site::construction_hook);
    Ref cinit(PyObject_GetAttr(self.borrow(), names.dunder_cinit));
    if (!cinit) return fail(site::construction_hook);
    // When installed as a classmethod, the class arrives once more as the
    // first positional argument; __cinit__ gets only what follows it.
    Ref rest(PyTuple_GetSlice(star_args.borrow(), 1, PY_SSIZE_T_MAX));
    if (!rest) return fail(site::construction_hook);
    Ref result(PyObject_Call(cinit.borrow(), rest.borrow(), star_kw.borrow()));
    if (!result) return fail(site::construction_hook);
    return self.release();
}

PyMethodDef construction_hook_def = {
    "__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(construction_hook_impl)),
    METH_FASTCALL | METH_KEYWORDS, "__new__(cls, *args, **kw)"};

// ============================================================================
// Module start-up
// ============================================================================

// `from <module_name> import <name>` at absolute level, with this module's
// dictionary as globals.
Ref import_from(PyObject* module_name, PyObject* name) {
    Ref fromlist(PyTuple_Pack(1, name));
    if (!fromlist) return fromlist;
    Ref module(PyImport_ImportModuleLevelObject(module_name, module_dict, nullptr, fromlist.borrow(), 0));
    if (!module) return module;
    Ref value(PyObject_GetAttr(module.borrow(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    }
    return value;
}

// ---- create step -----------------------------------------------------------

// Copies one attribute of the import spec into the new module's dictionary;
// a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    Ref name(PyUnicode_FromString(from));
    if (!name) return -1;
    Ref value = runtime::optional_attribute(spec, name.borrow());
    if (!value) return PyErr_Occurred() ? -1 : 0;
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
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (module_record) return new_ref(module_record);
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
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                  "tarnix._local", running);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
}

// The module relies on the interpreter lock (docs/free-threading.md says
// where). A free-threaded build has turned it on for this import unless it
// was told to keep it off; then the import is refused, saying how to run.
int check_interpreter_lock() {
    int on = runtime::interpreter_lock_is_on();
    if (on != 0) return on < 0 ? -1 : 0;
    PyErr_SetString(PyExc_ImportError,
                    "tarnix._local relies on the global interpreter lock (GIL), which this free-threaded CPython "
                    "keeps off (PYTHON_GIL=0 or -X gil=0): run without that setting, or with PYTHON_GIL=1 or "
                    "-X gil=1, and CPython turns the GIL on when it imports tarnix._local");
    return -1;
}

// Fails the exec step once the module is recorded: the entry names the
// failing step, and the record is cleared so that a later import starts over.
int fail_exec(const Site& where, std::source_location at = std::source_location::current()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tarnix._local");
    add_traceback(where, at);
    module_dict = nullptr;
    runtime::release_field(module_record);
    return -1;
}

int intern_names() {
#define TARNIX_INTERN_NAME(field, text) \
    if (!names.field && !(names.field = PyUnicode_InternFromString(text))) return -1;
    TARNIX_LOCAL_NAMES(TARNIX_INTERN_NAME)
#undef TARNIX_INTERN_NAME
    return 0;
}

int cache_builtin(PyObject*& slot, const char* text) {
    Ref name(PyUnicode_InternFromString(text));
    if (!name) return -1;
    Ref value(PyObject_GetAttr(builtins_module, name.borrow()));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.borrow());
        }
        return -1;
    }
    runtime::store_field(slot, std::move(value));
    return 0;
}

int cache_builtins() {
#define TARNIX_CACHE_BUILTIN(field, text) \
    if (cache_builtin(cached.field, text) < 0) return -1;
    TARNIX_LOCAL_BUILTINS(TARNIX_CACHE_BUILTIN)
#undef TARNIX_CACHE_BUILTIN
    return 0;
}

// A code object that gives a function object's signature to introspection,
// at the line of its traceback row.
Ref signature_code(const Site& row, const char* name, PyObject* varnames, int flags) {
    return Ref(runtime::signature_code(kSourceFile, name, row.line, varnames, 1, flags));
}

int build_constants() {
    constexpr int plain = CO_OPTIMIZED | CO_NEWLOCALS;
    if (runtime::store_made(constants.empty_tuple, Ref(PyTuple_New(0))) < 0) return -1;
    if (runtime::store_made(constants.greenlet_argtuple, Ref(PyTuple_Pack(1, names.greenlet))) < 0) return -1;
    Ref copy_self(PyTuple_Pack(1, names.self));
    if (!copy_self) return -1;
    Ref hook_varnames(PyTuple_Pack(4, names.cls, names.args, names.kw, names.self));
    if (!hook_varnames) return -1;
    if (runtime::store_made(constants.code_all_local_dicts_for_greenlet,
                            signature_code(site::all_local_dicts_for_greenlet, "all_local_dicts_for_greenlet",
                                           constants.greenlet_argtuple, plain)) < 0 ||
        runtime::store_made(constants.code_copy,
                            signature_code(site::local_copy, "__copy__", copy_self.borrow(), plain)) < 0 ||
        runtime::store_made(constants.code_construction_hook,
                            signature_code(site::construction_hook, "__new__", hook_varnames.borrow(),
                                           plain | CO_VARARGS | CO_VARKEYWORDS)) < 0) {
        return -1;
    }
    return 0;
}

// What sibling modules may call and read without Python-level lookups.
int publish_c_api(PyObject* module) {
    struct Variable {
        const char* name;
        void* address;
        const char* signature;
    };
    const Variable variables[] = {
        {"_PYPY", &_PYPY, capi::kIntVariable},
        {"ref", &ref, capi::kObjectVariable},
        {"copy", &copy, capi::kObjectVariable},
        {"_marker", &_marker, capi::kObjectVariable},
        {"key_prefix", &key_prefix, capi::kObjectVariable},
        {"_greenlet_imported", &_greenlet_imported, capi::kIntVariable},
        {"_local_attrs", &_local_attrs, capi::kObjectVariable},
    };
    for (const Variable& v : variables) {
        if (runtime::export_variable(module, v.name, v.address, v.signature) < 0) return -1;
    }
    struct Function {
        const char* name;
        void (*address)();
        const char* signature;
    };
    // Each entry is checked here against the type that its signature names.
    const Function functions[] = {
        {"_init", reinterpret_cast<void (*)()>(static_cast<capi::init_fn>(_init)), capi::kInit},
        {"_localimpl_create_dict",
         reinterpret_cast<void (*)()>(static_cast<capi::localimpl_create_dict_fn>(_localimpl_create_dict)),
         capi::kLocalimplCreateDict},
        {"_local_get_dict", reinterpret_cast<void (*)()>(static_cast<capi::local_get_dict_fn>(_local_get_dict)),
         capi::kLocalGetDict},
        {"_local__copy_dict_from",
         reinterpret_cast<void (*)()>(static_cast<capi::local_copy_dict_from_fn>(_local__copy_dict_from)),
         capi::kLocalCopyDictFrom},
        {"_local_find_descriptors",
         reinterpret_cast<void (*)()>(static_cast<capi::local_find_descriptors_fn>(_local_find_descriptors)),
         capi::kLocalFindDescriptors},
        {"all_local_dicts_for_greenlet",
         reinterpret_cast<void (*)()>(static_cast<capi::all_local_dicts_for_greenlet_fn>(all_local_dicts_for_greenlet)),
         capi::kAllLocalDictsForGreenlet},
    };
    for (const Function& f : functions) {
        if (runtime::export_function(module, f.name, f.address, f.signature) < 0) return -1;
    }
    return 0;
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
        {"types", "CodeType", runtime::code_record_size},
        {"types", "FrameType", runtime::frame_record_size()},
    };
    for (const Row& row : rows) {
        Ref type(reinterpret_cast<PyObject*>(runtime::import_type(row.module, row.name, row.size)));
        if (!type) return -1;
    }
    return 0;
}

Ref make_function(const PyMethodDef* def, runtime::FunctionKind kind, PyObject* qualname, PyObject* code) {
    return Ref(runtime::function_new(def, kind, qualname, names.module_name, module_dict, code));
}

// Tries to install the construction hook as `local.__new__`; a static type
// refuses the probe with TypeError, and then `local` keeps its own creation
// slot.
int install_construction_hook(PyObject* hook) {
    PyObject* local = reinterpret_cast<PyObject*>(&local_type);
    if (PyObject_SetAttr(local, names.dunder_new, names.none_text) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fail_exec(site::body_construction_hook_probe);
        PyErr_Clear();
        return 0;
    }
    for (PyObject* name : {names.PYPY, names.PY2}) {
        Ref value = import_from(names.tarnix_compat, name);
        if (!value || PyDict_SetItem(module_dict, name, value.borrow()) < 0) {
            return fail_exec(site::body_construction_hook_compat);
        }
    }
    int pypy_and_py2 = PyObject_IsTrue(PyDict_GetItem(module_dict, names.PYPY));
    if (pypy_and_py2 > 0) pypy_and_py2 = PyObject_IsTrue(PyDict_GetItem(module_dict, names.PY2));
    if (pypy_and_py2 < 0) return fail_exec(site::body_construction_hook_install);
    Ref installed = pypy_and_py2 ? Ref::share(hook) : Ref(PyObject_CallOneArg(cached.classmethod, hook));
    if (!installed || PyObject_SetAttr(local, names.dunder_new, installed.borrow()) < 0) {
        return fail_exec(site::body_construction_hook_install);
    }
    if (PyDict_DelItem(module_dict, names.PYPY) < 0 || PyDict_DelItem(module_dict, names.PY2) < 0) {
        return fail_exec(site::body_construction_hook_cleanup);
    }
    return 0;
}

// Sets a module global, failing the exec step at `where`.
int set_global(PyObject* name, Ref value, const Site& where,
               std::source_location at = std::source_location::current()) {
    if (!value || PyDict_SetItem(module_dict, name, value.borrow()) < 0) return fail_exec(where, at);
    return 0;
}

// Sets a type's informational `__slots__`, failing the exec step at `where`.
int set_slots(PyTypeObject* type, Ref slots, const Site& where,
              std::source_location at = std::source_location::current()) {
    if (!slots || runtime::set_type_attribute(type, names.dunder_slots, slots.borrow()) < 0)
        return fail_exec(where, at);
    return 0;
}

// The names that bypass the local dictionary: the fields, __class__ and __cinit__.
Ref local_attrs_set() {
    Ref field_names = runtime::field_names(local_fields);
    if (!field_names) return field_names;
    Ref attrs(PySet_New(field_names.borrow()));
    if (!attrs) return attrs;
    if (PySet_Add(attrs.borrow(), names.dunder_class) < 0 || PySet_Add(attrs.borrow(), names.dunder_cinit) < 0) {
        return Ref();
    }
    return attrs;
}

// `local`'s informational __slots__: its field names, as a tuple of the set
// of names that bypass the local dictionary less __class__ and __cinit__.
Ref local_slots() {
    Ref excluded(PySet_New(nullptr));
    if (!excluded || PySet_Add(excluded.borrow(), names.dunder_class) < 0 ||
        PySet_Add(excluded.borrow(), names.dunder_cinit) < 0) {
        return Ref();
    }
    Ref fields(PyNumber_Subtract(_local_attrs, excluded.borrow()));
    if (!fields) return fields;
    return Ref(PySequence_Tuple(fields.borrow()));
}

// The start-up check behind `switches_move_stamps`: a greenlet is switched
// into and finishes, and the stamp must have moved on the way in and again
// on the way out. While a greenlet trace function is set, which would see
// the two switches, there is no check and stamps stay untrusted.
runtime::SwitchStamp stamp_inside;

PyObject* take_stamp_inside(PyObject*, PyObject*) {
    stamp_inside = runtime::switch_stamp();
    Py_RETURN_NONE;
}

PyMethodDef take_stamp_inside_def = {"take_stamp_inside", take_stamp_inside, METH_NOARGS, nullptr};

int check_switch_stamps(PyObject* greenlet_module) {
    // A greenlet module without gettrace() cannot say whether a trace
    // function would see the switches.
    Ref gettrace = runtime::optional_attribute(greenlet_module, names.gettrace);
    if (!gettrace) return PyErr_Occurred() ? -1 : 0;
    Ref tracer(PyObject_CallNoArgs(gettrace.borrow()));
    if (!tracer) return -1;
    if (tracer.borrow() != Py_None) return 0;
    Ref run(PyCFunction_New(&take_stamp_inside_def, nullptr));
    if (!run) return -1;
    Ref glet(new_greenlet(run.borrow()));
    if (!glet) return -1;
    const runtime::SwitchStamp before = runtime::switch_stamp();
    Ref result(switch_greenlet(glet.borrow()));
    const runtime::SwitchStamp after = runtime::switch_stamp();
    if (!result) return -1;
    switches_move_stamps = stamp_inside.thread == before.thread && after.thread == before.thread &&
                           before.context_version < stamp_inside.context_version &&
                           stamp_inside.context_version < after.context_version;
    return 0;
}

// The module body: globals and class attributes, in this order.
int run_module_body() {
    using runtime::FunctionKind;
    if (runtime::store_made(copy, import_from(names.copy, names.copy)) < 0) return fail_exec(site::body_copy);
    if (runtime::store_made(ref, import_from(names.weakref, names.ref)) < 0) return fail_exec(site::body_ref);
    Ref greenlet_module(PyObject_Call(cached.import_, constants.greenlet_argtuple, nullptr));
    if (!greenlet_module) return fail_exec(site::body_getcurrent);
    if (set_global(names.getcurrent, Ref(PyObject_GetAttr(greenlet_module.borrow(), names.getcurrent)),
                   site::body_getcurrent) < 0) {
        return -1;
    }
    if (set_global(names.greenlet_init,
                   make_function(&greenlet_init_def, FunctionKind::plain, names.lambda_qualname, nullptr),
                   site::body_greenlet_init) < 0) {
        return -1;
    }
    if (set_global(names.dunder_all, Ref(Py_BuildValue("[O]", names.local)), site::body_all) < 0) return -1;
    runtime::replace_field(key_prefix, names.key_prefix);
    if (set_global(names.all_local_dicts_for_greenlet,
                   make_function(&all_local_dicts_for_greenlet_def, FunctionKind::plain,
                                 names.all_local_dicts_for_greenlet, constants.code_all_local_dicts_for_greenlet),
                   site::body_all_local_dicts) < 0) {
        return -1;
    }
    static constexpr const char* weakref_slot[] = {"__weakref__"};
    if (set_slots(&_greenlet_deleted_type, runtime::field_names(greenlet_deleted_fields),
                  site::body_greenlet_deleted_slots) < 0 ||
        set_slots(&_local_deleted_type, runtime::field_names(local_deleted_fields), site::body_local_deleted_slots) <
            0 ||
        set_slots(&_localimpl_type, runtime::field_names(localimpl_fields, weakref_slot), site::body_localimpl_slots) <
            0 ||
        set_slots(&_localimpl_dict_entry_type, runtime::field_names(entry_fields),
                  site::body_localimpl_dict_entry_slots) < 0) {
        return -1;
    }
    if (runtime::store_made(_marker, Ref(PyObject_CallNoArgs(cached.object))) < 0) return fail_exec(site::body_marker);
    if (runtime::store_made(_local_attrs, local_attrs_set()) < 0) return fail_exec(site::body_local_attrs);
    if (set_slots(&local_type, local_slots(), site::body_local_slots) < 0) return -1;
    {
        Ref method = make_function(&copy_python_method_def, FunctionKind::native_method, names.copy_qualname,
                                   constants.code_copy);
        if (!method || runtime::set_type_attribute(&local_type, names.dunder_copy, method.borrow()) < 0) {
            return fail_exec(site::body_local_copy);
        }
    }
    {
        Ref hook = make_function(&construction_hook_def, FunctionKind::plain, names.dunder_new,
                                 constants.code_construction_hook);
        if (!hook || PyDict_SetItem(module_dict, names.dunder_new, hook.borrow()) < 0) {
            return fail_exec(site::body_construction_hook);
        }
        if (install_construction_hook(hook.borrow()) < 0) return -1;
    }
    _init();
    if (!_greenlet_imported || check_switch_stamps(greenlet_module.borrow()) < 0) return fail_exec(site::init_step);
    if (set_global(names.import_c_accel, import_from(names.tarnix_util, names.import_c_accel),
                   site::body_import_c_accel) < 0) {
        return -1;
    }
    {
        // A module's dir() lists exactly its dictionary's keys, so the
        // dictionary itself is the complete set of globals to hand over.
        PyObject* accel = PyDict_GetItemWithError(module_dict, names.import_c_accel);
        Ref function = Ref::share(accel);
        if (!function && !PyErr_Occurred()) function.reset(PyObject_GetAttr(builtins_module, names.import_c_accel));
        if (!function) return fail_exec(site::body_call_import_c_accel);
        Ref result(PyObject_CallFunctionObjArgs(function.borrow(), module_dict, names.module_name, nullptr));
        if (!result) return fail_exec(site::body_call_import_c_accel);
    }
    return set_global(names.dunder_test, Ref(PyDict_New()), site::init_step);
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
    if (check_runtime_version() < 0 || check_interpreter_lock() < 0 || !runtime::shared_function_type()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tarnix._local");
        return -1;
    }

    module_record = new_ref(module);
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
    id_is_builtin = PyCFunction_Check(cached.id) && PyCFunction_GET_SELF(cached.id) == builtins_module &&
                    std::strcmp(reinterpret_cast<PyCFunctionObject*>(cached.id)->m_ml->ml_name, "id") == 0;
    for (PyObject** global : {&ref, &copy, &_marker, &key_prefix, &_local_attrs}) {
        runtime::replace_field(*global, Py_None);
    }
    if (publish_c_api(module) < 0) return fail_exec(site::init_step);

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
    local_methods.__copy__ = copy_table_entry;
    // The method table is published between readying and binding.
    if (PyType_Ready(&local_type) < 0 || runtime::export_vtable(&local_type, &local_methods) < 0 ||
        PyObject_SetAttrString(module, "local", reinterpret_cast<PyObject*>(&local_type)) < 0) {
        return fail_exec(site::init_local);
    }

    if (check_imported_types() < 0) return fail_exec(site::init_step);
    return run_module_body();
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

History of the implementation:

- It follows the standard library's ``_threading_local`` of Python 3.4
  rather than that of Python 2.5, so a greenlet's values become eligible
  for garbage collection as soon as the greenlet exits.
- The link a local object establishes with a greenlet is cleared through a
  weak reference when the local object dies before the greenlet does.
- The attribute-access methods are implemented directly, handling
  descriptors themselves. This removes the need for a lock and makes
  attribute access much faster.
- The ``__init__`` method of subclasses of ``local`` is not called with a
  lock held, as CPython's native implementation uses no such lock either.
  This can show as a difference when code that uses several dependent
  attributes in ``__slots__`` (which all greenlets share) switches
  greenlets while it modifies them.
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
