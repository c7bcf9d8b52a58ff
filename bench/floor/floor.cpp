// _floor: what tarnix's storage costs by the data model alone, for the
// benchmarks only.
//
// `_floor.local` keeps per-greenlet attributes in exactly the objects that
// tarnix._local makes, linked the same way, so that a benchmark can tell what
// the module spends beyond what its objects and the steps that user code can
// observe cost. On a greenlet's first use of a local it makes: a new dict; a
// weak reference (without callback) to the registry's weakly referenceable
// `dicts`; a greenlet-death callback holding (greenlet id, that weak
// reference); a weak reference to the greenlet carrying that callback; a
// local-death callback holding (registry key, the weak reference to the
// greenlet, the greenlet-death callback); a weak reference to the registry
// carrying it, stored in the greenlet's own __dict__ under the registry's
// key; and an entry (weak reference to the greenlet, dict) stored in `dicts`
// under the greenlet id. A greenlet's death pops its entry; a local's death
// removes its key from every live greenlet's __dict__.
//
// A local holds what the module's does, in the module's own record: its
// registry, the five name sets of its class (copies, made on creation, of
// sets worked out once per version of the class) and the class; the
// registry, the module's record too, holds its key, `dicts`, the
// constructor's arguments (the tuple received and a dict of its own) and
// (type, id(local)). Reads and writes take the steps the module's must: the
// local's own field names and "__dict__" first, then the greenlet's dict,
// and for a subclass its name sets and descriptors.
//
// Its steps are those the data model forces, each as user code could see
// it: a greenlet id made as id(greenlet) makes it, a new int each time, and
// the entry found by it in `dicts` on every access; `rawlink` asked of the
// greenlet on a first use and `unlink` on a local's death, as ordinary
// attribute lookup answers them, and either called when found; the
// callbacks called through tp_call, as the module's must be (with
// vectorcall, CPython itself would refuse keyword names that are not
// strings, with its own message, before the callee could); and a subclass's
// __init__ on a greenlet's first use, run with the construction arguments
// while the KeyError of the missing entry is being handled, with its
// traceback entry.
//
// It keeps the module's shortcuts that change no step of these: free lists
// for the small records and the release of their fields outside the
// trashcan where nothing can nest; lookups and stores in `dicts` by known
// hash, since an id is its own hash; the greenlet's __dict__ slot read
// directly, and the greenlet type's answer for `rawlink` and `unlink` kept
// per version of the type; the probe of the name sets; the name sets kept
// per version of the class; and, where no code could tell, a plain local's
// first use without the KeyError handler and object's __init__. It leaves
// out the module's own design choices, whose absence no user code could
// notice: the table that keeps one id int per greenlet, the memo of the
// last lookup with its dict watcher and switch stamps, and the rebuild of a
// `dicts` that a burst has left sparse. With them it would measure the
// module against itself, and so a shortcut the module gains later stays
// out too, unless the data model forces the step. Every step it takes is
// built of the module's own pieces (the records of src/tarnix/_local.hpp,
// src/tarnix/runtime/), compiled with the module's flags, never of copies:
// its own code is only what makes it a floor.
//
// It serves plain greenlets and classes made by `type` only, and has no
// copying and no messages or traceback entries of its own beyond those.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "_local.hpp"
#include "runtime/args.hpp"
#include "runtime/attributes.hpp"
#include "runtime/descriptors.hpp"
#include "runtime/dict_pop.hpp"
#include "runtime/fields.hpp"
#include "runtime/handled_exception.hpp"
#include "runtime/records.hpp"
#include "runtime/ref.hpp"
#include "runtime/speed/known_hash.hpp"
#include "runtime/speed/set_probe.hpp"
#include "runtime/speed/shallow_release.hpp"
#include "runtime/speed/str_keys.hpp"
#include "runtime/speed/type_version.hpp"
#include "runtime/traceback.hpp"
#include "runtime/type_dict.hpp"
#include "runtime/weak_ref.hpp"

namespace tarnix::floor {
namespace {

using _local::local_object;
using _local::localimpl_object;
using runtime::Field;
using runtime::Ref;

constexpr runtime::Site get_dict_site{"_floor._local_get_dict", "bench/floor/floor.cpp", 1};

// Interned at start-up.
struct Names {
    PyObject* rawlink = nullptr;
    PyObject* unlink = nullptr;
    PyObject* unused = nullptr;
    PyObject* dunder_init = nullptr;
    PyObject* dunder_getattr = nullptr;
    PyObject* dunder_dict = nullptr;
    PyObject* dunder_get = nullptr;
    PyObject* dunder_set = nullptr;
    PyObject* dunder_delete = nullptr;
    PyObject* key_prefix = nullptr;  // as long as the module's, so that keys cost the same
};
Names names;

PyObject* empty_tuple = nullptr;
PyObject* object_init = nullptr;  // borrowed from object's dict

PyObject* const weakref_ref = reinterpret_cast<PyObject*>(&_PyWeakref_RefType);

// ---- the greenlet: its id, its __dict__, and rawlink and unlink on it ----------

PyTypeObject* greenlet_type() { return _local::greenlet_type; }

// id(greenlet), as the builtin makes it: a new int.
Ref greenlet_id(PyObject* greenlet) { return Ref(PyLong_FromVoidPtr(greenlet)); }

// What the greenlet type's MRO holds for `rawlink` and for `unlink`.
runtime::KeptTypeLookup rawlink_answer, unlink_answer;

// getattr(greenlet, name), an AttributeError discarded (an empty Ref without
// an exception). Where the type has nothing under the name, ordinary lookup
// reads only the instance dictionary, and so does this.
Ref optional_greenlet_attribute(PyObject* greenlet, runtime::KeptTypeLookup& answer, PyObject* name) {
    PyObject** slot = runtime::generic_dict_slot(greenlet, greenlet_type());
    if (slot && !answer.find(greenlet_type(), name)) return runtime::instance_dict_item(slot, name);
    return runtime::optional_attribute(greenlet, name);
}

// ---- the records -------------------------------------------------------------------
// The local and its registry are the module's own records, whose method
// table and lookup memo the floor leaves unset; the three small records
// hold the module's fields in the module's order.

struct wrefdict_object {
    PyDictObject dict;
    PyObject* weakreflist;
};

struct greenlet_deleted_object {
    PyObject_HEAD
    PyObject* idt;
    PyObject* wrdicts;
};

struct local_deleted_object {
    PyObject_HEAD
    PyObject* key;
    PyObject* wrthread;
    PyObject* greenlet_deleted;
};

struct entry_object {
    PyObject_HEAD
    PyObject* wrgreenlet;
    PyObject* localdict;
};

// Row `index` of a field table whose fields follow one another from the
// record offset `first`, as the static checks below hold. The floor lists
// no names: only a type's informational __slots__ would show them.
constexpr Field row(std::size_t first, std::size_t index, bool collected = true) {
    return {nullptr, first + index * sizeof(PyObject*), collected};
}

constexpr std::size_t kAfterHeader = sizeof(PyObject);
constexpr Field greenlet_deleted_fields[] = {row(kAfterHeader, 0), row(kAfterHeader, 1)};
// `key`, a plain str, is not visited by the collector.
constexpr Field local_deleted_fields[] = {row(kAfterHeader, 0, false), row(kAfterHeader, 1), row(kAfterHeader, 2)};
constexpr Field entry_fields[] = {row(kAfterHeader, 0), row(kAfterHeader, 1)};
static_assert(sizeof(greenlet_deleted_object) == row(kAfterHeader, std::size(greenlet_deleted_fields)).offset);
static_assert(sizeof(local_deleted_object) == row(kAfterHeader, std::size(local_deleted_fields)).offset);
static_assert(sizeof(entry_object) == row(kAfterHeader, std::size(entry_fields)).offset);

// The module's records: the registry's key, dicts, arguments and (type, id);
// the local's registry, five name sets and class.
constexpr std::size_t kRegistryFirst = offsetof(localimpl_object, key);
constexpr Field registry_fields[] = {row(kRegistryFirst, 0, false), row(kRegistryFirst, 1), row(kRegistryFirst, 2),
                                     row(kRegistryFirst, 3), row(kRegistryFirst, 4)};
static_assert(row(kRegistryFirst, 4).offset == offsetof(localimpl_object, localtypeid));
static_assert(row(kRegistryFirst, 5).offset == offsetof(localimpl_object, weakreflist));
constexpr std::size_t kLocalFirst = offsetof(local_object, _local__impl);
constexpr Field local_fields[] = {row(kLocalFirst, 0), row(kLocalFirst, 1), row(kLocalFirst, 2), row(kLocalFirst, 3),
                                  row(kLocalFirst, 4), row(kLocalFirst, 5), row(kLocalFirst, 6)};
static_assert(row(kLocalFirst, 6).offset == offsetof(local_object, _local_type) &&
              sizeof(local_object) == row(kLocalFirst, 7).offset);

// A local-death callback that dies with its greenlet-death callback goes no
// deeper when that one's own fields release quietly.
extern PyTypeObject greenlet_deleted_type;
constexpr runtime::QuietRecord greenlet_deleted_record{&greenlet_deleted_type, greenlet_deleted_fields,
                                                       std::size(greenlet_deleted_fields)};

template <typename Record>
Record* as(PyObject* object) {
    return reinterpret_cast<Record*>(object);
}

// Nothing here needs a tp_clear of its own: every cycle through these
// records passes through a dict (a local dict, `dicts` or a greenlet's
// __dict__), which the collector clears.

// ---- _wrefdict -----------------------------------------------------------------------

// Clearing weak references may run callbacks, which must not find a
// half-destroyed object in the collector's lists; dict's own deallocation
// expects a tracked object, and its trashcan does not apply to a subtype's.
void wrefdict_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, wrefdict_dealloc)
    if (as<wrefdict_object>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    PyDict_Type.tp_dealloc(self);
    Py_TRASHCAN_END
}

// ---- the callbacks -------------------------------------------------------------------

// The one argument that a weak reference or rawlink passes, which is ignored.
int check_callback_argument(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return 0;
    PyObject* unused;
    return runtime::parse_tuple_and_dict({"__call__", &names.unused, 1}, args, kwargs, &unused);
}

// dicts.pop(idt, None), when the registry's dicts is alive and holds entries.
PyObject* greenlet_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (check_callback_argument(args, kwargs) < 0) return nullptr;
    auto* g = as<greenlet_deleted_object>(self);
    Ref dicts = runtime::call_weak_reference(g->wrdicts);
    if (!dicts) return nullptr;
    if (dicts.borrow() != Py_None && PyDict_GET_SIZE(dicts.borrow()) != 0) {
        if (!runtime::dict_pop_or_none(dicts.borrow(), g->idt)) return nullptr;
    }
    Py_RETURN_NONE;
}

// greenlet.unlink(greenlet_deleted) where the greenlet has it, then the
// registry's key out of the greenlet's __dict__.
PyObject* local_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (check_callback_argument(args, kwargs) < 0) return nullptr;
    auto* d = as<local_deleted_object>(self);
    Ref thread = runtime::call_weak_reference(d->wrthread);
    if (!thread) return nullptr;
    if (thread.borrow() == Py_None) Py_RETURN_NONE;  // the greenlet died first
    Ref unlink = optional_greenlet_attribute(thread.borrow(), unlink_answer, names.unlink);
    if (PyErr_Occurred()) return nullptr;
    if (unlink && !Ref(PyObject_CallOneArg(unlink.borrow(), d->greenlet_deleted))) return nullptr;
    PyObject** slot = runtime::generic_dict_slot(thread.borrow(), greenlet_type());
    if (!slot || !*slot) {
        PyErr_SetObject(PyExc_KeyError, d->key);
        return nullptr;
    }
    const Ref greenlet_dict = Ref::share(*slot);  // a key's __eq__ may replace it
    if (PyDict_DelItem(greenlet_dict.borrow(), d->key) < 0) return nullptr;
    Py_RETURN_NONE;
}

constexpr unsigned long kGcFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// dict's traversal and clear are set at start-up.
PyTypeObject wrefdict_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._wrefdict",
    .tp_basicsize = sizeof(wrefdict_object),
    .tp_dealloc = wrefdict_dealloc,
    .tp_flags = kGcFlags,
    .tp_weaklistoffset = offsetof(wrefdict_object, weakreflist),
};

PyTypeObject greenlet_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._greenlet_deleted",
    .tp_basicsize = sizeof(greenlet_deleted_object),
    .tp_dealloc = runtime::dealloc_with_fields<greenlet_deleted_fields, nullptr,
                                               runtime::release_is_shallow<greenlet_deleted_fields>>,
    .tp_call = greenlet_deleted_call,
    .tp_flags = kGcFlags,
    .tp_traverse = runtime::traverse_fields<greenlet_deleted_fields>,
};

PyTypeObject local_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._local_deleted",
    .tp_basicsize = sizeof(local_deleted_object),
    .tp_dealloc =
        runtime::dealloc_with_fields<local_deleted_fields, nullptr,
                                     runtime::release_is_shallow<local_deleted_fields, greenlet_deleted_record>>,
    .tp_call = local_deleted_call,
    .tp_flags = kGcFlags,
    .tp_traverse = runtime::traverse_fields<local_deleted_fields>,
};

PyTypeObject entry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._localimpl_dict_entry",
    .tp_basicsize = sizeof(entry_object),
    .tp_dealloc = runtime::dealloc_with_fields<entry_fields, nullptr, runtime::release_is_shallow<entry_fields>>,
    .tp_flags = kGcFlags,
    .tp_traverse = runtime::traverse_fields<entry_fields>,
};

// ---- the registry ---------------------------------------------------------------------

// Runs the local-death callback of every greenlet that still holds the key,
// which must be intact meanwhile; releasing `dicts` then frees the entries
// and kills the weak references to it.
void clear_weak_references(PyObject* self) {
    if (as<localimpl_object>(self)->weakreflist) PyObject_ClearWeakRefs(self);
}

PyTypeObject registry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._localimpl",
    .tp_basicsize = sizeof(localimpl_object),
    .tp_dealloc = runtime::dealloc_with_fields<registry_fields, clear_weak_references>,
    .tp_flags = kGcFlags,
    .tp_traverse = runtime::traverse_fields<registry_fields>,
    .tp_weaklistoffset = offsetof(localimpl_object, weakreflist),
};

// A registry for `local`, with the constructor's arguments; the caller links
// the current greenlet.
Ref new_registry(PyObject* local, PyObject* args, PyObject* kwargs) {
    Ref self(runtime::new_with_fields<registry_fields>(&registry_type, nullptr, nullptr));
    if (!self) return self;
    auto* registry = as<localimpl_object>(self.borrow());
    // Unique among live registries: the prefix and the registry's id().
    const auto address = reinterpret_cast<uintptr_t>(self.borrow());
    if (runtime::store_made(registry->key, runtime::ascii_and_address(names.key_prefix, address)) < 0 ||
        runtime::store_made(registry->dicts, Ref(PyDict_Type.tp_new(&wrefdict_type, empty_tuple, nullptr))) < 0) {
        return Ref();
    }
    runtime::replace_field(registry->localargs, args);
    runtime::replace_field(registry->localkwargs, kwargs);
    Ref id(PyLong_FromVoidPtr(local));
    Ref type_and_id(id ? PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(local)), id.borrow()) : nullptr);
    if (runtime::store_made(registry->localtypeid, std::move(type_and_id)) < 0) return Ref();
    return self;
}

// ---- first use: a greenlet's dictionary, and everything that releases it -----------

// dicts[idt] = entry, by the hash that an address id has.
int store_entry(PyObject* dicts, PyObject* greenlet, PyObject* idt, PyObject* entry) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    if (runtime::address_is_own_hash(address)) {
        return runtime::dict_set_known_hash(dicts, idt, entry, static_cast<Py_hash_t>(address));
    }
    return PyDict_SetItem(dicts, idt, entry);
}

// dicts.get(idt), borrowed, likewise.
PyObject* find_entry(PyObject* dicts, PyObject* greenlet, PyObject* idt) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    if (runtime::address_is_own_hash(address)) {
        return runtime::dict_get_known_hash(dicts, idt, static_cast<Py_hash_t>(address));
    }
    return PyDict_GetItemWithError(dicts, idt);
}

// Makes and links a new, empty local dictionary for `greenlet`: a new
// reference, or null with an exception set. Steps already done stay done.
// The caller holds the registry, whose fields nothing replaces.
PyObject* create_dict(localimpl_object* registry, PyObject* greenlet, PyObject* idt) {
    if (!Py_IS_TYPE(greenlet, greenlet_type())) {
        PyErr_SetString(PyExc_TypeError, "_floor.local serves plain greenlets only");
        return nullptr;
    }
    Ref localdict(PyDict_New());
    if (!localdict) return nullptr;
    Ref wrdicts = runtime::make_weak_reference(weakref_ref, registry->dicts, nullptr);
    if (!wrdicts) return nullptr;
    Ref greenlet_deleted =
        runtime::make_with_fields<greenlet_deleted_fields>(&greenlet_deleted_type, idt, wrdicts.borrow());
    if (!greenlet_deleted) return nullptr;
    Ref rawlink = optional_greenlet_attribute(greenlet, rawlink_answer, names.rawlink);
    if (PyErr_Occurred()) return nullptr;
    Ref wrthread;
    if (rawlink && rawlink.borrow() != Py_None) {
        // The greenlet calls the callback itself when it ends.
        if (!Ref(PyObject_CallOneArg(rawlink.borrow(), greenlet_deleted.borrow()))) return nullptr;
        wrthread = runtime::make_weak_reference(weakref_ref, greenlet, nullptr);
    } else {
        wrthread = runtime::make_weak_reference(weakref_ref, greenlet, greenlet_deleted.borrow());
    }
    if (!wrthread) return nullptr;
    Ref local_deleted = runtime::make_with_fields<local_deleted_fields>(&local_deleted_type, registry->key,
                                                                        wrthread.borrow(), greenlet_deleted.borrow());
    if (!local_deleted) return nullptr;
    Ref wrlocal =
        runtime::make_weak_reference(weakref_ref, reinterpret_cast<PyObject*>(registry), local_deleted.borrow());
    if (!wrlocal) return nullptr;
    PyObject** slot = runtime::generic_dict_slot(greenlet, greenlet_type());
    if (!*slot && !(*slot = PyDict_New())) return nullptr;
    const Ref greenlet_dict = Ref::share(*slot);  // a key's __eq__ may replace it
    if (PyDict_SetItem(greenlet_dict.borrow(), registry->key, wrlocal.borrow()) < 0) return nullptr;
    Ref entry = runtime::make_with_fields<entry_fields>(&entry_type, wrthread.borrow(), localdict.borrow());
    if (!entry || store_entry(registry->dicts, greenlet, idt, entry.borrow()) < 0) return nullptr;
    return localdict.release();
}

// ---- local: its name sets ---------------------------------------------------------------

// The names of the local's own fields and the two of its class that reads and
// writes leave to object's generic lookup. A private set that nothing else
// can change, so an interned name is settled by comparing addresses.
constexpr const char* kFieldNames[] = {"_local__impl",
                                       "_local_type_get_descriptors",
                                       "_local_type_set_or_del_descriptors",
                                       "_local_type_del_descriptors",
                                       "_local_type_set_descriptors",
                                       "_local_type",
                                       "_local_type_vars",
                                       "__class__",
                                       "__cinit__"};
PyObject* field_names[std::size(kFieldNames)] = {};
PyObject* field_name_set = nullptr;

int is_field_name(PyObject* name) {
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        for (PyObject* field : field_names) {
            if (field == name) return 1;
        }
        return 0;
    }
    return PySet_Contains(field_name_set, name);
}

int is_dict_name(PyObject* name) {
    if (name == names.dunder_dict) return 1;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return 0;
    return PyObject_RichCompareBool(name, names.dunder_dict, Py_EQ);
}

// name in set, for one of a local's name sets, which nothing replaces: the
// module's probe answers most names from a slot or two.
int contains(PyObject* set, PyObject* name) {
    const runtime::Membership known = runtime::set_linear_probe(set, name);
    if (known == runtime::Membership::ask) return PySet_Contains(set, name);
    return known == runtime::Membership::present;
}

// The sets in the local record's order: get, set-or-delete, delete, set, and
// every name that dir() lists.
enum NameSet { kGet, kSetOrDelete, kDelete, kSet, kVars, kNameSets };

// The class's name sets, worked out again only when the class has changed;
// each local gets its own copies. Raw references, never released: a
// destructor would run at process exit, after the interpreter has gone.
struct TypeNames {
    PyTypeObject* type = nullptr;  // owned
    unsigned int version = 0;
    PyObject* sets[kNameSets] = {};  // owned
};
TypeNames type_names[8];
size_t type_names_next = 0;

// The first definition of `name` in the dictionaries along the MRO of a
// class whose metaclass is `type`, so that mro() is that very MRO; an empty
// Ref, with an exception only on error, when none holds it.
Ref defined_along_mro(PyTypeObject* type, PyObject* name) {
    if (PyUnicode_CheckExact(name)) return Ref::share(runtime::lookup_in_mro(type, name));
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        Ref dict = runtime::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        PyObject* found = dict ? PyDict_GetItemWithError(dict.borrow(), name) : nullptr;
        if (found) return Ref::share(found);
        if (PyErr_Occurred()) return Ref();
    }
    return Ref();
}

// Sorts every name that dir() lists for `type` by whether the type of the
// attribute it names has __get__, __delete__ (both delete sets) and __set__.
TypeNames* find_names(PyTypeObject* type) {
    const unsigned int version = runtime::type_version(type, names.dunder_init);  // 0: worked out each time
    Ref listed(PyObject_Dir(reinterpret_cast<PyObject*>(type)));
    if (!listed) return nullptr;
    Ref sets[kNameSets] = {Ref(PySet_New(nullptr)), Ref(PySet_New(nullptr)), Ref(PySet_New(nullptr)),
                           Ref(PySet_New(nullptr)), Ref(PySet_New(listed.borrow()))};
    for (const Ref& set : sets) {
        if (!set) return nullptr;
    }
    // Each kind goes into one set, or two (kNameSets: none).
    const struct {
        PyObject* method;
        NameSet first, second;
    } kinds[] = {{names.dunder_get, kGet, kNameSets},
                 {names.dunder_delete, kDelete, kSetOrDelete},
                 {names.dunder_set, kSet, kNameSets}};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.borrow()); i++) {
        PyObject* name = PyList_GET_ITEM(listed.borrow(), i);
        Ref attribute = defined_along_mro(type, name);
        if (!attribute) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
            return nullptr;
        }
        PyObject* attribute_type = reinterpret_cast<PyObject*>(Py_TYPE(attribute.borrow()));
        for (const auto& kind : kinds) {
            if (!runtime::has_attribute(attribute_type, kind.method)) continue;
            if (PySet_Add(sets[kind.first].borrow(), name) < 0) return nullptr;
            if (kind.second != kNameSets && PySet_Add(sets[kind.second].borrow(), name) < 0) return nullptr;
        }
    }
    // Kept as copies: a copy of a copy has the same table size, which CPython
    // copies slot by slot instead of inserting every name again.
    for (Ref& set : sets) {
        set.reset(PySet_New(set.borrow()));
        if (!set) return nullptr;
    }
    TypeNames* kept = nullptr;
    for (TypeNames& names_of_type : type_names) kept = names_of_type.type == type ? &names_of_type : kept;
    if (!kept) kept = &type_names[type_names_next++ % std::size(type_names)];
    for (int i = 0; i < kNameSets; i++) runtime::store_field(kept->sets[i], std::move(sets[i]));
    Py_INCREF(type);
    Py_XSETREF(kept->type, type);
    kept->version = version;
    return kept;
}

TypeNames* names_of(PyTypeObject* type) {
    for (TypeNames& kept : type_names) {
        if (kept.type == type && kept.version && runtime::type_version_holds(type, kept.version)) return &kept;
    }
    return find_names(type);
}

// ---- a greenlet's first use of a local, with its __init__ ---------------------------

extern PyTypeObject local_type;

// Whether making the dictionary and calling __init__ runs no code, so that
// leaving out the KeyError handler and the call changes nothing: a plain
// local's __init__ is object's, which ignores no arguments, and a greenlet
// whose __dict__ holds a few str keys, neither `rawlink` nor the registry's
// key, is linked by allocations and stores only.
bool first_use_is_quiet(PyObject* self, localimpl_object* registry, PyObject* greenlet) {
    if (Py_TYPE(self) != &local_type || rawlink_answer.find(greenlet_type(), names.rawlink)) return false;
    PyObject** slot = runtime::generic_dict_slot(greenlet, greenlet_type());
    if (!slot) return false;
    PyObject* dict = *slot;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return true;
    constexpr Py_ssize_t kMostKeysLookedAt = 8;  // as the module: more take the full way
    return PyDict_CheckExact(dict) &&
           runtime::holds_only_strs_other_than(dict, names.rawlink, registry->key, kMostKeysLookedAt);
}

// callable(*registry.localargs, **registry.localkwargs); the callee gets its
// own keyword dict, as a call with ** gives it.
Ref call_with_construction_arguments(PyObject* callable, const localimpl_object* registry) {
    Ref kwargs;
    if (PyDict_GET_SIZE(registry->localkwargs) && !(kwargs = Ref(PyDict_Copy(registry->localkwargs)))) return kwargs;
    return Ref(PyObject_Call(callable, registry->localargs, kwargs.borrow()));
}

// The KeyError of the missing entry is handled while the dictionary is made
// and __init__ runs, with the handled exception from before put back after.
// The greenlet is not held across __init__: its suspended stack is invisible
// to the collector, so a greenlet dropped while it waits there could never
// be freed.
Ref first_use(PyObject* self, localimpl_object* registry, Ref greenlet, PyObject* idt) {
    if (first_use_is_quiet(self, registry, greenlet.borrow())) {
        return Ref(create_dict(registry, greenlet.borrow(), idt));
    }
    const Ref held = Ref::share(reinterpret_cast<PyObject*>(registry));  // __init__ may run anything
    runtime::HandledException saved;
    PyErr_SetObject(PyExc_KeyError, idt);
    runtime::add_traceback(get_dict_site);
    runtime::HandledException::handle(runtime::CaughtException::take());
    Ref localdict(create_dict(registry, greenlet.borrow(), idt));
    greenlet.reset();
    if (!localdict) return localdict;
    Ref init(PyObject_GetAttr(self, names.dunder_init));
    if (!init || !call_with_construction_arguments(init.borrow(), registry)) return Ref();
    return localdict;
}

// Whether an entry is `greenlet`'s own. One left behind by a dead greenlet
// (whose links never ran) sits under the id of the next greenlet made at its
// address, which must get an entry of its own: its first use replaces it.
bool entry_is_of(PyObject* entry, PyObject* greenlet) {
    return runtime::weak_referent_address(as<entry_object>(entry)->wrgreenlet) == greenlet;
}

// The current greenlet's dictionary for `self`, made on its first use.
Ref current_dict(local_object* self) {
    Ref current(_local::getcurrent());
    if (!current) return current;
    Ref idt = greenlet_id(current.borrow());
    if (!idt) return idt;
    auto* registry = as<localimpl_object>(self->_local__impl);
    PyObject* entry = find_entry(registry->dicts, current.borrow(), idt.borrow());
    if (entry && entry_is_of(entry, current.borrow())) return Ref::share(as<entry_object>(entry)->localdict);
    if (PyErr_Occurred()) return Ref();
    return first_use(reinterpret_cast<PyObject*>(self), registry, std::move(current), idt.borrow());
}

// ---- creation ---------------------------------------------------------------------------

PyObject* local_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!Py_IS_TYPE(type, &PyType_Type)) {
        PyErr_SetString(PyExc_TypeError, "_floor.local serves classes made by type only");
        return nullptr;
    }
    // Arguments go to an __init__ of the class's own; object's refuses them.
    const bool given = PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs));
    if (given && runtime::lookup_in_mro(type, names.dunder_init) == object_init) {
        PyErr_SetString(PyExc_TypeError, "Initialization arguments are not supported");
        return nullptr;
    }
    if (kwargs && !PyArg_ValidateKeywordArguments(kwargs)) return nullptr;
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* local = as<local_object>(self.borrow());
    Ref own_kwargs(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    Ref registry = own_kwargs ? new_registry(self.borrow(), args, own_kwargs.borrow()) : Ref();
    if (!registry) return nullptr;
    runtime::store_field(local->_local__impl, std::move(registry));
    // The creating greenlet gets its dictionary now, without an __init__ of
    // its own: the type call runs that.
    Ref current(_local::getcurrent());
    Ref idt = current ? greenlet_id(current.borrow()) : Ref();
    if (!idt) return nullptr;
    if (!Ref(create_dict(as<localimpl_object>(local->_local__impl), current.borrow(), idt.borrow()))) return nullptr;
    TypeNames* kept = names_of(type);
    if (!kept) return nullptr;
    PyObject** own_sets[kNameSets] = {&local->_local_type_get_descriptors, &local->_local_type_set_or_del_descriptors,
                                      &local->_local_type_del_descriptors, &local->_local_type_set_descriptors,
                                      &local->_local_type_vars};
    for (int i = 0; i < kNameSets; i++) {
        if (runtime::store_made(*own_sets[i], Ref(PySet_New(kept->sets[i]))) < 0) return nullptr;
    }
    runtime::replace_field(local->_local_type, reinterpret_cast<PyObject*>(type));
    return self.release();
}

// ---- reads and writes -----------------------------------------------------------------

// A subclass's name that the greenlet's dictionary does not hold: a class
// attribute, __getattr__, or an AttributeError.
Ref from_class(local_object* self, PyObject* name) {
    PyObject* object = reinterpret_cast<PyObject*>(self);
    auto* type = reinterpret_cast<PyTypeObject*>(self->_local_type);
    int in_vars = contains(self->_local_type_vars, name);
    if (in_vars < 0) return Ref();
    if (in_vars) {
        int is_get = contains(self->_local_type_get_descriptors, name);
        if (is_get < 0) return Ref();
        if (!is_get) return runtime::class_attribute(self->_local_type, name);
        if (Ref attribute = defined_along_mro(type, name)) {
            return runtime::descriptor_get<runtime::attribute>(attribute.borrow(), object, self->_local_type,
                                                               names.dunder_get);
        }
        if (PyErr_Occurred()) return Ref();
    }
    if (runtime::lookup_in_mro(type, names.dunder_getattr)) {
        Ref hook(PyObject_GetAttr(self->_local_type, names.dunder_getattr));
        if (!hook) return hook;
        return Ref(PyObject_CallFunctionObjArgs(hook.borrow(), object, name, nullptr));
    }
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", type->tp_name, name);
    return Ref();
}

// A subclass's name that the greenlet's dictionary holds as `value`: that
// value, unless the class has a data descriptor under the name.
Ref shadowed(local_object* self, PyObject* name, PyObject* value) {
    Ref held = Ref::share(value);  // while the class's code runs
    for (PyObject* set :
         {self->_local_type_vars, self->_local_type_get_descriptors, self->_local_type_set_or_del_descriptors}) {
        int in = contains(set, name);
        if (in <= 0) return in < 0 ? Ref() : std::move(held);
    }
    Ref attribute = runtime::class_attribute(self->_local_type, name);
    if (!attribute) return attribute;
    return runtime::descriptor_get<runtime::attribute>(attribute.borrow(), reinterpret_cast<PyObject*>(self),
                                                       self->_local_type, names.dunder_get);
}

PyObject* local_getattro(PyObject* object, PyObject* name) {
    if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(object, name);
    auto* self = as<local_object>(object);
    if (int field = is_field_name(name)) return field < 0 ? nullptr : PyObject_GenericGetAttr(object, name);
    Ref localdict = current_dict(self);
    if (!localdict) return nullptr;
    if (int is_dict = is_dict_name(name)) return is_dict > 0 ? localdict.release() : nullptr;
    PyObject* value = PyDict_GetItemWithError(localdict.borrow(), name);
    if (!value && PyErr_Occurred()) return nullptr;
    if (self->_local_type == reinterpret_cast<PyObject*>(&local_type)) {
        return value ? runtime::new_ref(value) : PyObject_GenericGetAttr(object, name);
    }
    return (value ? shadowed(self, name, value) : from_class(self, name)).release();
}

int local_setattro(PyObject* object, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) return PyObject_GenericSetAttr(object, name, value);
    auto* self = as<local_object>(object);
    if (int is_dict = is_dict_name(name)) {
        if (is_dict > 0)
            PyErr_Format(PyExc_AttributeError, "%R object attribute '__dict__' is read-only", Py_TYPE(self));
        return -1;
    }
    if (int field = is_field_name(name)) return field < 0 ? -1 : PyObject_GenericSetAttr(object, name, value);
    Ref localdict = current_dict(self);
    if (!localdict) return -1;
    if (self->_local_type != reinterpret_cast<PyObject*>(&local_type)) {
        int in_vars = contains(self->_local_type_vars, name);
        PyObject* descriptors = value ? self->_local_type_set_descriptors : self->_local_type_del_descriptors;
        int is_descriptor = in_vars > 0 ? contains(descriptors, name) : in_vars;
        if (is_descriptor < 0) return -1;
        if (is_descriptor) {
            Ref attribute = runtime::class_attribute(self->_local_type, name);
            if (!attribute) return -1;
            return runtime::descriptor_set(attribute.borrow(), object, value,
                                           value ? names.dunder_set : names.dunder_delete);
        }
    }
    if (value) return PyDict_SetItem(localdict.borrow(), name, value);
    if (PyDict_DelItem(localdict.borrow(), name) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    // AttributeError(name), raised while handling the KeyError.
    const auto key_error = runtime::CaughtException::take();
    PyErr_SetObject(PyExc_AttributeError, name);
    runtime::restore_with_context(runtime::CaughtException::take(), key_error);
    return -1;
}

// A subclass's own parts are released before this runs. Outside the
// trashcan: whatever a local holds that can nest (its registry's `dicts`
// and what that holds) is freed inside the trashcans of the registry and
// the dicts.
void local_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    runtime::fields_release(self, local_fields);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject local_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor.local",
    .tp_basicsize = sizeof(local_object),
    .tp_dealloc = local_dealloc,
    .tp_getattro = local_getattro,
    .tp_setattro = local_setattro,
    .tp_flags = kGcFlags | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Greenlet-local attributes in the objects tarnix._local makes, by the data model's steps alone.",
    .tp_traverse = runtime::traverse_fields<local_fields>,
    .tp_new = local_new,
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_floor",
    .m_doc = "What tarnix._local's storage costs by the data model alone, for the benchmarks only.",
    .m_size = -1,
};

// Interned names, constants and the traceback entries' globals.
int intern_names() {
    const struct {
        PyObject** name;
        const char* text;
    } table[] = {{&names.rawlink, "rawlink"},
                 {&names.unlink, "unlink"},
                 {&names.unused, "_unused"},
                 {&names.dunder_init, "__init__"},
                 {&names.dunder_getattr, "__getattr__"},
                 {&names.dunder_dict, "__dict__"},
                 {&names.dunder_get, "__get__"},
                 {&names.dunder_set, "__set__"},
                 {&names.dunder_delete, "__delete__"},
                 {&names.key_prefix, "_tarnix_floor_localimpl_"}};
    for (const auto& entry : table) {
        if (!(*entry.name = PyUnicode_InternFromString(entry.text))) return -1;
    }
    if (!(empty_tuple = PyTuple_New(0)) || !(field_name_set = PySet_New(nullptr))) return -1;
    for (size_t i = 0; i < std::size(kFieldNames); i++) {
        if (!(field_names[i] = PyUnicode_InternFromString(kFieldNames[i])) ||
            PySet_Add(field_name_set, field_names[i]) < 0) {
            return -1;
        }
    }
    object_init = runtime::lookup_in_mro(&PyBaseObject_Type, names.dunder_init);
    // With builtins of its own, a frame does not make up a namespace for them.
    Ref globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.borrow(), "__builtins__", PyEval_GetBuiltins()) < 0) return -1;
    runtime::set_traceback_globals(globals.borrow());
    return 0;
}

}  // namespace
}  // namespace tarnix::floor

PyMODINIT_FUNC PyInit__floor(void) {
    using namespace tarnix::floor;
    tarnix::_local::_init();
    if (!tarnix::_local::_greenlet_imported || tarnix::_local::import_greenlet_type() < 0) return nullptr;
    // The __dict__ slot is read directly only where greenlet's attribute
    // lookup is the generic one, which reads that same slot.
    if (greenlet_type()->tp_dictoffset <= 0 || greenlet_type()->tp_getattro != PyObject_GenericGetAttr) {
        PyErr_SetString(PyExc_ImportError, "_floor: greenlet keeps its __dict__ where this module cannot reach it");
        return nullptr;
    }
    // A type that declares itself collected inherits neither slot.
    wrefdict_type.tp_base = &PyDict_Type;
    wrefdict_type.tp_traverse = PyDict_Type.tp_traverse;
    wrefdict_type.tp_clear = PyDict_Type.tp_clear;
    PyTypeObject* const types[] = {&wrefdict_type, &greenlet_deleted_type, &local_deleted_type,
                                   &entry_type,    &registry_type,         &local_type};
    for (PyTypeObject* type : types) {
        if (PyType_Ready(type) < 0) return nullptr;
    }
    if (intern_names() < 0) return nullptr;
    tarnix::runtime::Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    // The record types too, for the tests that compare the floor's objects
    // with the module's.
    for (PyTypeObject* type : types) {
        const char* name = std::strrchr(type->tp_name, '.') + 1;
        if (PyModule_AddObject(module.borrow(), name, tarnix::runtime::new_ref(reinterpret_cast<PyObject*>(type))) <
            0) {
            Py_DECREF(type);
            return nullptr;
        }
    }
    return module.release();
}
