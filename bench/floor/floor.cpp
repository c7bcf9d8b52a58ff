// _floor: the least that tarnix's storage can cost, for the benchmarks only.
//
// `_floor.local` keeps per-greenlet attributes in exactly the objects that
// tarnix._local makes, linked the same way, so that a benchmark can tell what
// the module spends beyond what its objects cost. On a greenlet's first use
// of a local it makes: a new dict; a weak reference (without callback) to the
// registry's weakly referenceable `dicts`; a greenlet-death callback holding
// (greenlet id, that weak reference); a weak reference to the greenlet
// carrying that callback; a local-death callback holding (registry key, the
// weak reference to the greenlet, the greenlet-death callback); a weak
// reference to the registry carrying it, stored in the greenlet's own
// __dict__ under the registry's key; and an entry (weak reference to the
// greenlet, dict) stored in `dicts` under the greenlet id. A greenlet's death
// pops its entry; a local's death removes its key from every live greenlet's
// __dict__.
//
// A local holds what the module's does: its registry, the five name sets of
// its class (copies, made on creation, of sets worked out once per version of
// the class) and the class; the registry holds its key, `dicts`, the
// constructor's arguments (the tuple received and a dict of its own) and
// (type, id(local)). Reads and writes take the steps the module's must: the
// local's own field names and "__dict__" first, then the greenlet's dict, and
// for a subclass its name sets and descriptors. A greenlet's first use of a
// subclass runs __init__ with the construction arguments while the KeyError
// of the missing entry is being handled, with its traceback entry; a plain
// local leaves both out only where no code could tell. A first use asks the
// greenlet for `rawlink`, and a local's death asks it for `unlink`, as
// ordinary attribute lookup would answer: the type's answer is kept per
// version of the type, and the instance dictionary is read only when it holds
// anything. Either is called when found.
//
// It serves plain greenlets and classes made by `type` only, and has no
// copying and no messages or traceback entries of its own beyond those. What
// it keeps is every shortcut that leaves the objects and their behaviour as
// they are: free lists for its own small objects; the module's own table of
// id ints, which keeps a greenlet's int while a registry keys it and lets it
// go when the greenlet ends (or, where no callback runs, with the last key
// or callback that holds it); `dicts` rebuilt in place by the module's own
// rule once a burst has left it sparse, by each dict's own history; lookups
// and stores by known hash where the key is an int (a pop hashes the key
// itself); the greenlet's __dict__ slot read directly; the last lookup's
// answer kept per registry while `dicts` and the running greenlet stay the
// same (the module's own stamps); and the module's own probe of its name
// sets. The callbacks are called through tp_call, as the module's must be:
// with vectorcall, CPython itself would refuse keyword names that are not
// strings, with its own message, before the callee could.

#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "dict_version.hpp"
#include "address_ints.hpp"
#include "set_probe.hpp"
#include "sparse_dicts.hpp"
#include "str_keys.hpp"
#include "switch_stamp.hpp"
#include "type_version.hpp"
#include "weak_ref.hpp"

// greenlet's header declares a per-file table pointer and macros that read it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "greenlet.h"
#pragma GCC diagnostic pop

// The known-hash entry points are exported by 3.9 to 3.13; 3.13 declares them
// in its internal headers only. Later versions use the public calls, which
// hash the key themselves.
#if PY_VERSION_HEX >= 0x030E0000
#define FLOOR_KNOWN_HASH 0
#else
#define FLOOR_KNOWN_HASH 1
#if PY_VERSION_HEX >= 0x030D0000
extern "C" {
PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item, Py_hash_t hash);
}
#endif
#endif

namespace {

PyTypeObject* greenlet_type = nullptr;
Py_ssize_t greenlet_dict_offset = 0;

// ---- dict operations keyed by a greenlet id, whose hash is known ------------

PyObject* id_get(PyObject* dict, PyObject* key, Py_hash_t hash) {
#if FLOOR_KNOWN_HASH
    return _PyDict_GetItem_KnownHash(dict, key, hash);
#else
    (void)hash;
    return PyDict_GetItemWithError(dict, key);
#endif
}

int id_set(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
#if FLOOR_KNOWN_HASH
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
    (void)hash;
    return PyDict_SetItem(dict, key, value);
#endif
}

// dict.pop(key, None) with the result dropped. A deletion by known hash
// would cost less, but a key's own __eq__ may raise the KeyError that would
// have to mean "missing", so the pop hashes the key itself.
int id_discard(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* removed = nullptr;
    if (PyDict_Pop(dict, key, &removed) < 0) return -1;
    Py_XDECREF(removed);
#else
    PyObject* removed = _PyDict_Pop(dict, key, Py_None);
    if (!removed) return -1;
    Py_DECREF(removed);
#endif
    return 0;
}

// What a weak reference refers to (a new reference), or null once it died.
PyObject* referent(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    PyWeakref_GetRef(ref, &object);
    return object;
#else
    PyObject* object = PyWeakref_GET_OBJECT(ref);
    if (object == Py_None) return nullptr;
    Py_INCREF(object);
    return object;
#endif
}

// ---- whether a greenlet switch moves the stamp a memo is kept with -----------

bool memo_on = false;

PyObject* stamp_of_switch(PyObject*, PyObject*) {
    const tarnix::runtime::SwitchStamp stamp = tarnix::runtime::switch_stamp();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&stamp), sizeof(stamp));
}

PyMethodDef stamp_method = {"stamp", stamp_of_switch, METH_NOARGS, nullptr};

// Runs a greenlet that takes the stamp and compares it with the caller's.
int check_switches_move_stamps() {
    PyObject* take = PyCFunction_New(&stamp_method, nullptr);
    PyGreenlet* runner = take ? PyGreenlet_New(take, nullptr) : nullptr;
    const tarnix::runtime::SwitchStamp before = tarnix::runtime::switch_stamp();
    PyObject* inside = runner ? PyGreenlet_Switch(runner, nullptr, nullptr) : nullptr;
    const tarnix::runtime::SwitchStamp after = tarnix::runtime::switch_stamp();
    Py_XDECREF(reinterpret_cast<PyObject*>(runner));
    Py_XDECREF(take);
    if (!inside) return -1;
    tarnix::runtime::SwitchStamp seen;
    std::memcpy(&seen, PyBytes_AS_STRING(inside), sizeof(seen));
    Py_DECREF(inside);
    memo_on = !(seen == before) && !(seen == after) && !(before == after);
    return 0;
}

// ---- rawlink and unlink, as getattr(greenlet, name, None) gives them ---------

PyObject* rawlink_name = nullptr;  // interned
PyObject* unlink_name = nullptr;

// What the greenlet type's MRO holds for a name, kept per version of the type.
struct TypeAnswer {
    unsigned int version = 0;
    PyObject* found = nullptr;  // borrowed from the type
};
TypeAnswer rawlink_answer, unlink_answer;

PyObject* type_answer(TypeAnswer& answer, PyObject* name) {
    if (answer.version && tarnix::runtime::type_version_holds(greenlet_type, answer.version)) return answer.found;
    answer.version = tarnix::runtime::type_version(greenlet_type, name);
    answer.found = _PyType_Lookup(greenlet_type, name);
    return answer.found;
}

PyObject** greenlet_dict_slot(PyObject* greenlet) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(greenlet) + greenlet_dict_offset);
}

// getattr(greenlet, name, None) for a plain greenlet: a new reference, or
// null, with an exception set only for an error other than AttributeError.
// Where the type has nothing under the name, the generic lookup reads only
// the instance dictionary.
PyObject* optional_attribute(PyObject* greenlet, TypeAnswer& answer, PyObject* name) {
    if (!type_answer(answer, name)) {
        PyObject* dict = *greenlet_dict_slot(greenlet);
        if (!dict || PyDict_GET_SIZE(dict) == 0) return nullptr;
        Py_INCREF(dict);  // a key's __eq__ may replace the greenlet's __dict__
        PyObject* found = PyDict_GetItemWithError(dict, name);
        Py_XINCREF(found);
        Py_DECREF(dict);
        return found;
    }
    PyObject* found = PyObject_GetAttr(greenlet, name);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return found;
}

// ---- greenlet ids: one int per greenlet address -------------------------------
// id() of an object is its address, so the int made for an address stays right
// for whatever lives there next. The module's own table keeps the int that a
// registry keys a greenlet by, so that later lookups probe `dicts` with that
// very int, settled by identity; a greenlet's end, or the death of the last
// registry it used, takes it out again, so that nothing of a greenlet stays
// once it is gone. An int equal to an address below the hash modulus is its
// own hash.

tarnix::runtime::AddressInts greenlet_ids;

struct GreenletId {
    PyObject* id;  // owned
    Py_hash_t hash;
};

// id(greenlet) with its hash; a null id with an exception set on failure.
GreenletId greenlet_id(PyObject* greenlet) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    PyObject* id = greenlet_ids.find(address);
    if (id) {
        Py_INCREF(id);
    } else if (!(id = PyLong_FromVoidPtr(greenlet))) {
        return {nullptr, -1};
    }
    const Py_hash_t hash = address < _PyHASH_MODULUS ? static_cast<Py_hash_t>(address) : PyObject_Hash(id);
    return {id, hash};
}

// Takes the int of a greenlet that has ended, or whose registry died, out of
// the table, where `hash` is the address it equals.
void forget_greenlet_id(PyObject* id, Py_hash_t hash) {
    if (hash >= 0 && static_cast<size_t>(hash) < _PyHASH_MODULUS) {
        greenlet_ids.forget(static_cast<uintptr_t>(hash), id);
    }
}

// ---- free lists for the small objects ----------------------------------------
// Allocated through the collector's allocator; a freed object waits untracked
// on its type's list and comes back with a fresh reference count.

constexpr int kFreeListSize = 1024;

template <typename T>
struct FreeList {
    T* items[kFreeListSize];
    int count = 0;

    T* take(PyTypeObject* type) {
        if (!count) return PyObject_GC_New(T, type);
        T* object = items[--count];
        PyObject_Init(reinterpret_cast<PyObject*>(object), type);
        return object;
    }
    void give(T* object) {
        if (count < kFreeListSize) {
            items[count++] = object;
        } else {
            PyObject_GC_Del(object);
        }
    }
};

// ---- the record types ----------------------------------------------------------

struct wrefdict_object {
    PyDictObject dict;
    PyObject* weakreflist;
    tarnix::runtime::PopHistory pops;  // the module's own rebuild rule, per dict
};

struct greenlet_deleted_object {
    PyObject_HEAD
    PyObject* idt;
    PyObject* wrdicts;
    Py_hash_t hash;  // of idt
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

struct registry_object {
    PyObject_HEAD
    PyObject* key;
    PyObject* dicts;
    PyObject* localargs;
    PyObject* localkwargs;
    PyObject* localtypeid;
    PyObject* weakreflist;
    // The last lookup's answer, which stands while `dicts` is unchanged and
    // nothing has switched since: the entry (borrowed from `dicts`), the
    // stamp of `dicts` then (0: no memo) and where the code ran then.
    PyObject* last_entry;
    PyObject* last_greenlet;  // compared by address only
    uint64_t last_version;
    tarnix::runtime::SwitchStamp last_switch;
    bool tracked;
};

// The five name sets of the class, in the order the module keeps them.
constexpr int kNameSets = 5;

struct local_object {
    PyObject_HEAD
    registry_object* impl;
    PyObject* names[kNameSets];
    PyObject* type;
};

FreeList<greenlet_deleted_object> greenlet_deleted_free;
FreeList<local_deleted_object> local_deleted_free;
FreeList<entry_object> entry_free;

extern PyTypeObject wrefdict_type, greenlet_deleted_type, local_deleted_type, entry_type, registry_type, local_type;

// Nothing here needs tp_clear of its own but `dicts`: every cycle through
// these objects passes through a dict (a local dict, `dicts` or a greenlet's
// __dict__), which the collector clears.

// ---- _wrefdict -------------------------------------------------------------------

// Dropping the keys, as the collector's clear and the deallocation do, lets
// go of the ids that the table keeps for this dict alone, as the module's do.
int wrefdict_clear(PyObject* self) {
    greenlet_ids.let_go_keys(self);
    return PyDict_Type.tp_clear(self);
}

void wrefdict_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<wrefdict_object*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
    greenlet_ids.let_go_keys(self);
    PyObject_GC_Track(self);  // dict's deallocation expects a tracked object
    PyDict_Type.tp_dealloc(self);
}

// ---- the greenlet-death callback -------------------------------------------------

int check_one_argument(PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) == 1 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0)) return 0;
    static const char* keywords[] = {"_unused", nullptr};
    PyObject* unused;
    return PyArg_ParseTupleAndKeywords(args, kwargs, "O:__call__", const_cast<char**>(keywords), &unused) ? 0 : -1;
}

PyObject* greenlet_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (check_one_argument(args, kwargs) < 0) return nullptr;
    auto* g = reinterpret_cast<greenlet_deleted_object*>(self);
    forget_greenlet_id(g->idt, g->hash);
    PyObject* dicts = referent(g->wrdicts);
    if (!dicts) Py_RETURN_NONE;  // the registry died first
    const Py_ssize_t before = PyDict_GET_SIZE(dicts);
    const int done = before ? id_discard(dicts, g->idt) : 0;
    // Rebuilt in place once a burst has left it sparse, with the module's
    // own rule, so that it holds what is live.
    if (before && done == 0) reinterpret_cast<wrefdict_object*>(dicts)->pops.popped(dicts, before);
    Py_DECREF(dicts);
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

int greenlet_deleted_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<greenlet_deleted_object*>(self);
    Py_VISIT(g->idt);
    Py_VISIT(g->wrdicts);
    return 0;
}

void greenlet_deleted_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<greenlet_deleted_object*>(self);
    PyObject_GC_UnTrack(self);
    greenlet_ids.let_go(g->idt);  // it may be the id's last holder but the table
    Py_DECREF(g->idt);
    Py_DECREF(g->wrdicts);
    greenlet_deleted_free.give(g);
}

// ---- the local-death callback ----------------------------------------------------

PyObject* local_deleted_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (check_one_argument(args, kwargs) < 0) return nullptr;
    auto* d = reinterpret_cast<local_deleted_object*>(self);
    PyObject* thread = referent(d->wrthread);
    if (!thread) Py_RETURN_NONE;  // the greenlet died first
    // The greenlet outlives the registry, whose callback for its end will
    // not run now.
    auto* g = reinterpret_cast<greenlet_deleted_object*>(d->greenlet_deleted);
    forget_greenlet_id(g->idt, g->hash);
    if (PyObject* unlink = optional_attribute(thread, unlink_answer, unlink_name)) {
        PyObject* result = PyObject_CallOneArg(unlink, d->greenlet_deleted);
        Py_DECREF(unlink);
        if (!result) {
            Py_DECREF(thread);
            return nullptr;
        }
        Py_DECREF(result);
    } else if (PyErr_Occurred()) {
        Py_DECREF(thread);
        return nullptr;
    }
    PyObject* greenlet_dict = *greenlet_dict_slot(thread);
    int done;
    if (greenlet_dict) {
        Py_INCREF(greenlet_dict);
        done = PyDict_DelItem(greenlet_dict, d->key);
        Py_DECREF(greenlet_dict);
    } else {
        PyErr_SetObject(PyExc_KeyError, d->key);
        done = -1;
    }
    Py_DECREF(thread);
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

int local_deleted_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* d = reinterpret_cast<local_deleted_object*>(self);
    Py_VISIT(d->wrthread);
    Py_VISIT(d->greenlet_deleted);
    return 0;
}

void local_deleted_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<local_deleted_object*>(self);
    PyObject_GC_UnTrack(self);
    Py_DECREF(d->key);
    Py_DECREF(d->wrthread);
    Py_DECREF(d->greenlet_deleted);
    local_deleted_free.give(d);
}

// ---- the registry entry ----------------------------------------------------------

int entry_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* e = reinterpret_cast<entry_object*>(self);
    Py_VISIT(e->wrgreenlet);
    Py_VISIT(e->localdict);
    return 0;
}

void entry_dealloc(PyObject* self) {
    auto* e = reinterpret_cast<entry_object*>(self);
    PyObject_GC_UnTrack(self);
    Py_DECREF(e->wrgreenlet);
    Py_DECREF(e->localdict);
    entry_free.give(e);
}

// ---- first use: a greenlet's dictionary, and everything that releases it ---------

// Makes and links a new, empty local dictionary for `greenlet`: a new
// reference, or null with an exception set. Steps already done stay done.
PyObject* create_dict(registry_object* registry, PyObject* greenlet, PyObject* idt, Py_hash_t hash) {
    if (!Py_IS_TYPE(greenlet, greenlet_type)) {
        PyErr_SetString(PyExc_TypeError, "_floor.local serves plain greenlets only");
        return nullptr;
    }
    Py_INCREF(idt);  // the table may drop its own while this runs
    PyObject *localdict = nullptr, *wrdicts = nullptr, *wrthread = nullptr, *wrlocal = nullptr;
    greenlet_deleted_object* gd = nullptr;
    local_deleted_object* ld = nullptr;
    entry_object* entry = nullptr;
    PyObject** slot = greenlet_dict_slot(greenlet);
    int stored = -1;
    if (!(localdict = PyDict_New())) goto done;
    if (!(wrdicts = PyWeakref_NewRef(registry->dicts, nullptr))) goto done;
    if (!(gd = greenlet_deleted_free.take(&greenlet_deleted_type))) goto done;
    gd->idt = idt, gd->wrdicts = wrdicts, gd->hash = hash;
    Py_INCREF(idt), wrdicts = nullptr;
    PyObject_GC_Track(gd);
    if (PyObject* rawlink = optional_attribute(greenlet, rawlink_answer, rawlink_name)) {
        PyObject* result = PyObject_CallOneArg(rawlink, reinterpret_cast<PyObject*>(gd));
        Py_DECREF(rawlink);
        if (!result) goto done;
        Py_DECREF(result);
        if (!(wrthread = PyWeakref_NewRef(greenlet, nullptr))) goto done;
    } else if (PyErr_Occurred() || !(wrthread = PyWeakref_NewRef(greenlet, reinterpret_cast<PyObject*>(gd)))) {
        goto done;
    }
    if (!(ld = local_deleted_free.take(&local_deleted_type))) goto done;
    ld->key = registry->key, ld->wrthread = wrthread, ld->greenlet_deleted = reinterpret_cast<PyObject*>(gd);
    Py_INCREF(ld->key), Py_INCREF(wrthread), Py_INCREF(gd);
    PyObject_GC_Track(ld);
    if (!(wrlocal = PyWeakref_NewRef(reinterpret_cast<PyObject*>(registry), reinterpret_cast<PyObject*>(ld)))) {
        goto done;
    }
    if (!*slot && !(*slot = PyDict_New())) goto done;
    {
        PyObject* greenlet_dict = *slot;
        Py_INCREF(greenlet_dict);
        stored = PyDict_SetItem(greenlet_dict, registry->key, wrlocal);
        Py_DECREF(greenlet_dict);
    }
    if (stored < 0) goto done;
    stored = -1;
    if (!(entry = entry_free.take(&entry_type))) goto done;
    entry->wrgreenlet = wrthread, entry->localdict = localdict;
    Py_INCREF(wrthread), Py_INCREF(localdict);
    PyObject_GC_Track(entry);
    stored = id_set(registry->dicts, idt, reinterpret_cast<PyObject*>(entry), hash);
    if (stored == 0 && hash == static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(greenlet))) {
        greenlet_ids.keep(reinterpret_cast<uintptr_t>(greenlet), idt);  // now a registry's key
    }
done:
    Py_XDECREF(entry);
    Py_XDECREF(wrlocal);
    Py_XDECREF(ld);
    Py_XDECREF(wrthread);
    Py_XDECREF(gd);
    Py_XDECREF(wrdicts);
    Py_DECREF(idt);
    if (stored < 0) {
        Py_XDECREF(localdict);
        return nullptr;
    }
    return localdict;
}

// ---- the registry ---------------------------------------------------------------

int registry_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<registry_object*>(self);
    Py_VISIT(r->dicts);
    Py_VISIT(r->localargs);
    Py_VISIT(r->localkwargs);
    Py_VISIT(r->localtypeid);
    return 0;
}

void registry_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<registry_object*>(self);
    PyObject_GC_UnTrack(self);
    // Runs the local-death callback of every greenlet that still holds the
    // key, which must be intact meanwhile; dropping `dicts` then frees the
    // entries and kills the weak references to it.
    if (r->weakreflist) PyObject_ClearWeakRefs(self);
    Py_DECREF(r->key);
    Py_DECREF(r->dicts);
    Py_DECREF(r->localargs);
    Py_DECREF(r->localkwargs);
    Py_DECREF(r->localtypeid);
    PyObject_GC_Del(self);
}

// Unique among live registries, like the module's: the prefix and the decimal
// digits of the registry's id(), written straight into a new str.
PyObject* registry_key(registry_object* registry) {
    static constexpr char kPrefix[] = "_tarnix_floor_localimpl_";
    constexpr Py_ssize_t prefix_length = sizeof(kPrefix) - 1;
    char digits[24];
    Py_ssize_t count = 0;
    for (auto address = reinterpret_cast<uintptr_t>(registry); address || !count; address /= 10) {
        digits[count++] = static_cast<char>('0' + address % 10);
    }
    PyObject* key = PyUnicode_New(prefix_length + count, 127);
    if (!key) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(key);
    std::memcpy(out, kPrefix, prefix_length);
    for (Py_ssize_t i = 0; i < count; i++) out[prefix_length + i] = static_cast<Py_UCS1>(digits[count - 1 - i]);
    return key;
}

// A registry for `local`, made with the constructor's arguments and linked to
// the current greenlet (null with an exception set on failure).
registry_object* new_registry(local_object* local, PyObject* args, PyObject* kwargs) {
    PyObject* dicts = PyDict_Type.tp_new(&wrefdict_type, args, nullptr);
    if (!dicts) return nullptr;
    auto* registry = PyObject_GC_New(registry_object, &registry_type);
    if (!registry) {
        Py_DECREF(dicts);
        return nullptr;
    }
    registry->dicts = dicts;
    registry->weakreflist = nullptr;
    registry->last_entry = nullptr;
    registry->last_greenlet = nullptr;
    registry->last_version = 0;
    registry->last_switch = {};
    // A dict that cannot be tracked gets no memo.
    registry->tracked = memo_on && tarnix::runtime::dict_version_track(dicts) != 0;
    registry->localargs = args;
    registry->localkwargs = kwargs;
    Py_INCREF(args), Py_INCREF(kwargs);
    registry->key = registry_key(registry);
    registry->localtypeid = nullptr;
    if (registry->key && PyObject_Hash(registry->key) != -1) {
        if (PyObject* id = PyLong_FromVoidPtr(local)) {
            registry->localtypeid = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(local)), id);
            Py_DECREF(id);
        }
    }
    if (!registry->localtypeid) {
        Py_XDECREF(registry->key);
        Py_DECREF(dicts);
        Py_DECREF(args), Py_DECREF(kwargs);
        PyObject_GC_Del(registry);
        return nullptr;
    }
    PyObject_GC_Track(registry);
    return registry;
}

// ---- local ------------------------------------------------------------------------

enum NameSet { kGet, kDelete, kSetOrDelete, kSet, kVars };

PyObject* init_name = nullptr;  // interned, like the rest
PyObject* getattr_name = nullptr;
PyObject* dict_name = nullptr;
PyObject* object_init = nullptr;  // borrowed from object's dict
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
    if (name == dict_name) return 1;
    if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return 0;
    return PyObject_RichCompareBool(name, dict_name, Py_EQ);
}

// name in set, for one of a local's name sets: the module's own probe
// answers most names from a slot or two.
int contains(PyObject* set, PyObject* name) {
    switch (tarnix::runtime::set_linear_probe(set, name)) {
        case tarnix::runtime::Membership::absent:
            return 0;
        case tarnix::runtime::Membership::present:
            return 1;
        case tarnix::runtime::Membership::ask:
            break;
    }
    return PySet_Contains(set, name);
}

// ---- the class's name sets, worked out again only when the class has changed;
// each local gets its own copies.

struct TypeNames {
    PyTypeObject* type = nullptr;  // owned
    unsigned int version = 0;
    PyObject* sets[kNameSets] = {};  // owned
};
TypeNames type_names[8];
size_t type_names_next = 0;

// Whether the type of the attribute `attribute` has the attribute `name`.
bool attribute_type_has(PyObject* attribute, const char* name) {
    PyObject* found = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(attribute)), name);
    PyErr_Clear();
    Py_XDECREF(found);
    return found != nullptr;
}

// The first definition of `name` along the MRO of a class whose metaclass is
// `type`, whose mro() is that very MRO (borrowed), or null.
PyObject* defined_along_mro(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // Built-in static types keep their dicts per interpreter from 3.12 on.
        PyObject* dict = PyType_GetDict(base);
        PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        Py_XDECREF(dict);  // the type still holds it, and so what it holds
#else
        PyObject* found = PyDict_GetItemWithError(base->tp_dict, name);
#endif
        if (found) return found;
        if (PyErr_Occurred()) return nullptr;
    }
    return nullptr;
}

// Sorts every name that dir() lists for `type` into get, delete,
// set-or-delete and set names, beside the set of all of them.
TypeNames* find_names(PyTypeObject* type) {
    const unsigned int version = tarnix::runtime::type_version(type, init_name);  // 0: worked out each time
    PyObject* listed = PyObject_Dir(reinterpret_cast<PyObject*>(type));
    if (!listed) return nullptr;
    PyObject* sets[kNameSets] = {PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr),
                                 PySet_New(listed)};
    int done = 0;
    for (PyObject* set : sets) done = set ? done : -1;
    for (Py_ssize_t i = 0; done == 0 && i < PyList_GET_SIZE(listed); i++) {
        PyObject* name = PyList_GET_ITEM(listed, i);
        PyObject* attribute = defined_along_mro(type, name);
        if (!attribute) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
            done = -1;
            break;
        }
        Py_INCREF(attribute);
        const bool get = attribute_type_has(attribute, "__get__");
        const bool del = attribute_type_has(attribute, "__delete__");
        const bool set = attribute_type_has(attribute, "__set__");
        Py_DECREF(attribute);
        if ((get && PySet_Add(sets[kGet], name) < 0) || (del && PySet_Add(sets[kDelete], name) < 0) ||
            (del && PySet_Add(sets[kSetOrDelete], name) < 0) || (set && PySet_Add(sets[kSet], name) < 0)) {
            done = -1;
        }
    }
    Py_DECREF(listed);
    TypeNames* kept = nullptr;
    for (TypeNames& names : type_names) kept = names.type == type ? &names : kept;
    if (!kept) kept = &type_names[type_names_next++ % std::size(type_names)];
    for (int i = 0; done == 0 && i < kNameSets; i++) {
        // Kept as copies: a copy of a copy has the same table size, which
        // CPython copies slot by slot instead of inserting every name again.
        PyObject* copy = PySet_New(sets[i]);
        Py_SETREF(sets[i], copy);
        done = copy ? 0 : -1;
    }
    if (done < 0) {
        for (PyObject* set : sets) Py_XDECREF(set);
        return nullptr;
    }
    for (int i = 0; i < kNameSets; i++) Py_XSETREF(kept->sets[i], sets[i]);
    Py_INCREF(type);
    Py_XSETREF(kept->type, type);
    kept->version = version;
    return kept;
}

TypeNames* names_of(PyTypeObject* type) {
    for (TypeNames& names : type_names) {
        if (names.type == type && names.version && tarnix::runtime::type_version_holds(type, names.version)) {
            return &names;
        }
    }
    return find_names(type);
}

// ---- a greenlet's first use of a local, with its __init__ ---------------------

PyObject* traceback_code = nullptr;     // owned
PyObject* traceback_globals = nullptr;  // owned

// The pending exception gets an entry for the floor's dictionary fetch.
void add_traceback_entry() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(traceback_code), traceback_globals, nullptr);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

// Whether making the dictionary and calling __init__ runs no code, so that
// leaving out the KeyError handler and the call changes nothing: a plain
// local's __init__ is object's, which ignores no arguments, and a greenlet
// whose __dict__ holds a few str keys, neither `rawlink` nor the registry's
// key, is linked by allocations and stores only.
bool first_use_is_quiet(local_object* self, PyObject* greenlet) {
    if (Py_TYPE(self) != &local_type || type_answer(rawlink_answer, rawlink_name)) return false;
    PyObject* dict = *greenlet_dict_slot(greenlet);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return true;
    constexpr Py_ssize_t kMostKeysLookedAt = 8;  // as the module: more take the full way
    return PyDict_CheckExact(dict) &&
           tarnix::runtime::holds_only_strs_other_than(dict, rawlink_name, self->impl->key, kMostKeysLookedAt);
}

// callable(*registry.localargs, **registry.localkwargs); the callee gets its
// own keyword dict, as a call with ** gives it.
PyObject* call_with_construction_arguments(PyObject* callable, registry_object* registry) {
    PyObject* kwargs = PyDict_GET_SIZE(registry->localkwargs) ? PyDict_Copy(registry->localkwargs) : nullptr;
    if (PyDict_GET_SIZE(registry->localkwargs) && !kwargs) return nullptr;
    PyObject* result = PyObject_Call(callable, registry->localargs, kwargs);
    Py_XDECREF(kwargs);
    return result;
}

// The KeyError of the missing entry is handled while the dictionary is made
// and __init__ runs, with the handled exception from before put back after.
PyObject* first_use(local_object* self, PyObject* greenlet, PyObject* idt, Py_hash_t hash) {
    registry_object* registry = self->impl;
    if (first_use_is_quiet(self, greenlet)) return create_dict(registry, greenlet, idt, hash);
    Py_INCREF(registry);  // __init__ may run anything
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    PyErr_SetObject(PyExc_KeyError, idt);
    add_traceback_entry();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyErr_SetExcInfo(type, value, tb);
    PyObject* localdict = create_dict(registry, greenlet, idt, hash);
    if (localdict) {
        PyObject* init = PyObject_GetAttr(reinterpret_cast<PyObject*>(self), init_name);
        PyObject* result = init ? call_with_construction_arguments(init, registry) : nullptr;
        Py_XDECREF(init);
        if (result) {
            Py_DECREF(result);
        } else {
            Py_CLEAR(localdict);
        }
    }
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
    Py_DECREF(registry);
    return localdict;
}

// Whether an entry is `greenlet`'s own. One left behind by a dead greenlet
// (whose links never ran) sits under the id of the next greenlet made at its
// address, which must get an entry of its own: its first use replaces it.
inline bool entry_is_of(PyObject* entry, PyObject* greenlet) {
    return tarnix::runtime::weak_referent_address(reinterpret_cast<entry_object*>(entry)->wrgreenlet) == greenlet;
}

// The current greenlet's dictionary for `self`, made on its first use: a new
// reference, or null with an exception set.
PyObject* current_dict(local_object* self) {
    PyThreadState* thread = PyThreadState_Get();
    registry_object* registry = self->impl;
    if (registry->last_version && registry->last_version == tarnix::runtime::dict_version(registry->dicts) &&
        registry->last_switch == tarnix::runtime::switch_stamp(thread)) {
        PyObject* localdict = reinterpret_cast<entry_object*>(registry->last_entry)->localdict;
        Py_INCREF(localdict);
        return localdict;
    }
    PyObject* current = reinterpret_cast<PyObject*>(PyGreenlet_GetCurrent());
    if (!current) return nullptr;
    // After getcurrent(), which may switch: the stamp of the greenlet it gave.
    const tarnix::runtime::SwitchStamp now = tarnix::runtime::switch_stamp(thread);
    PyObject* localdict = nullptr;
    // The same greenlet again, back from a switch: while `dicts` is unchanged,
    // its entry is the one found last.
    if (registry->last_version && registry->last_version == tarnix::runtime::dict_version(registry->dicts) &&
        registry->last_greenlet == current && entry_is_of(registry->last_entry, current)) {
        registry->last_switch = now;
        localdict = reinterpret_cast<entry_object*>(registry->last_entry)->localdict;
        Py_INCREF(localdict);
        Py_DECREF(current);
        return localdict;
    }
    if (const GreenletId id = greenlet_id(current); id.id) {
        PyObject* entry = id_get(registry->dicts, id.id, id.hash);
        if (entry && entry_is_of(entry, current)) {
            localdict = reinterpret_cast<entry_object*>(entry)->localdict;
            Py_INCREF(localdict);
            if (registry->tracked) {
                registry->last_entry = entry;
                registry->last_greenlet = current;
                registry->last_version = tarnix::runtime::dict_version(registry->dicts);
                registry->last_switch = now;
            }
        } else if (!PyErr_Occurred()) {
            localdict = first_use(self, current, id.id, id.hash);
        }
        Py_DECREF(id.id);
    }
    Py_DECREF(current);
    return localdict;
}

// ---- creation ---------------------------------------------------------------------

PyObject* local_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (!Py_IS_TYPE(type, &PyType_Type)) {
        PyErr_SetString(PyExc_TypeError, "_floor.local serves classes made by type only");
        return nullptr;
    }
    // Arguments go to an __init__ of the class's own; object's refuses them.
    const bool given = PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs));
    if (given && _PyType_Lookup(type, init_name) == object_init) {
        PyErr_SetString(PyExc_TypeError, "Initialization arguments are not supported");
        return nullptr;
    }
    if (kwargs && !PyArg_ValidateKeywordArguments(kwargs)) return nullptr;
    auto* self = reinterpret_cast<local_object*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    PyObject* own_kwargs = kwargs ? PyDict_Copy(kwargs) : PyDict_New();
    if (!own_kwargs) {
        Py_DECREF(self);
        return nullptr;
    }
    self->impl = new_registry(self, args, own_kwargs);
    Py_DECREF(own_kwargs);
    if (!self->impl) {
        Py_DECREF(self);
        return nullptr;
    }
    // The creating greenlet gets its dictionary now, without an __init__ of
    // its own: the type call runs that.
    PyObject* localdict = nullptr;
    if (PyObject* current = reinterpret_cast<PyObject*>(PyGreenlet_GetCurrent())) {
        if (const GreenletId id = greenlet_id(current); id.id) {
            localdict = create_dict(self->impl, current, id.id, id.hash);
            Py_DECREF(id.id);
        }
        Py_DECREF(current);
    }
    TypeNames* names = localdict ? names_of(type) : nullptr;
    Py_XDECREF(localdict);
    if (!names) {
        Py_DECREF(self);
        return nullptr;
    }
    for (int i = 0; i < kNameSets; i++) {
        if (!(self->names[i] = PySet_New(names->sets[i]))) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    self->type = reinterpret_cast<PyObject*>(type);
    Py_INCREF(type);
    return reinterpret_cast<PyObject*>(self);
}

// ---- reads and writes ---------------------------------------------------------

PyObject* descriptor_get(PyObject* attribute, local_object* self) {
    descrgetfunc get = Py_TYPE(attribute)->tp_descr_get;
    if (!get) {
        PyErr_SetString(PyExc_AttributeError, "__get__");
        return nullptr;
    }
    return get(attribute, reinterpret_cast<PyObject*>(self), self->type);
}

// A subclass's name that the greenlet's dictionary does not hold: a class
// attribute, __getattr__, or an AttributeError.
PyObject* from_class(local_object* self, PyObject* name) {
    int in_vars = contains(self->names[kVars], name);
    if (in_vars < 0) return nullptr;
    if (in_vars) {
        int is_get = contains(self->names[kGet], name);
        if (is_get < 0) return nullptr;
        if (!is_get) return PyObject_GetAttr(self->type, name);
        if (PyObject* attribute = defined_along_mro(reinterpret_cast<PyTypeObject*>(self->type), name)) {
            Py_INCREF(attribute);
            PyObject* result = descriptor_get(attribute, self);
            Py_DECREF(attribute);
            return result;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (_PyType_Lookup(reinterpret_cast<PyTypeObject*>(self->type), getattr_name)) {
        PyObject* hook = PyObject_GetAttr(self->type, getattr_name);
        if (!hook) return nullptr;
        PyObject* result = PyObject_CallFunctionObjArgs(hook, reinterpret_cast<PyObject*>(self), name, nullptr);
        Py_DECREF(hook);
        return result;
    }
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 reinterpret_cast<PyTypeObject*>(self->type)->tp_name, name);
    return nullptr;
}

// A subclass's name that the greenlet's dictionary holds as `value`: that
// value, unless the class has a data descriptor under the name.
PyObject* shadowed(local_object* self, PyObject* name, PyObject* value) {
    for (int set : {kVars, kGet, kSetOrDelete}) {
        int in = contains(self->names[set], name);
        if (in < 0) return nullptr;
        if (!in) {
            Py_INCREF(value);
            return value;
        }
    }
    PyObject* attribute = PyObject_GetAttr(self->type, name);
    if (!attribute) return nullptr;
    PyObject* result = descriptor_get(attribute, self);
    Py_DECREF(attribute);
    return result;
}

PyObject* local_getattro(PyObject* object, PyObject* name) {
    if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(object, name);
    auto* self = reinterpret_cast<local_object*>(object);
    if (int field = is_field_name(name)) return field < 0 ? nullptr : PyObject_GenericGetAttr(object, name);
    PyObject* localdict = current_dict(self);
    if (!localdict) return nullptr;
    int is_dict = is_dict_name(name);
    if (is_dict) {
        if (is_dict > 0) return localdict;
        Py_DECREF(localdict);
        return nullptr;
    }
    PyObject* value = PyDict_GetItemWithError(localdict, name);
    PyObject* result;
    if (!value && PyErr_Occurred()) {
        result = nullptr;
    } else if (self->type == reinterpret_cast<PyObject*>(&local_type)) {
        Py_XINCREF(value);
        result = value ? value : PyObject_GenericGetAttr(object, name);
    } else {
        Py_XINCREF(value);  // held while the class's code runs
        result = value ? shadowed(self, name, value) : from_class(self, name);
        Py_XDECREF(value);
    }
    Py_DECREF(localdict);
    return result;
}

int local_setattro(PyObject* object, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) return PyObject_GenericSetAttr(object, name, value);
    auto* self = reinterpret_cast<local_object*>(object);
    int is_dict = is_dict_name(name);
    if (is_dict) {
        if (is_dict > 0)
            PyErr_Format(PyExc_AttributeError, "%R object attribute '__dict__' is read-only", Py_TYPE(self));
        return -1;
    }
    if (int field = is_field_name(name)) return field < 0 ? -1 : PyObject_GenericSetAttr(object, name, value);
    PyObject* localdict = current_dict(self);
    if (!localdict) return -1;
    int done = 1;  // not yet
    if (self->type != reinterpret_cast<PyObject*>(&local_type)) {
        int in_vars = contains(self->names[kVars], name);
        int is_descriptor = in_vars > 0 ? contains(self->names[value ? kSet : kDelete], name) : in_vars;
        done = is_descriptor < 0 ? -1 : 1;
        if (is_descriptor > 0) {
            PyObject* attribute = PyObject_GetAttr(self->type, name);
            descrsetfunc set = attribute ? Py_TYPE(attribute)->tp_descr_set : nullptr;
            if (attribute && !set) PyErr_SetString(PyExc_AttributeError, value ? "__set__" : "__delete__");
            done = set ? set(attribute, object, value) : -1;
            Py_XDECREF(attribute);
        }
    }
    if (done == 1) done = value ? PyDict_SetItem(localdict, name, value) : PyDict_DelItem(localdict, name);
    Py_DECREF(localdict);
    if (done < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, name);
    }
    return done;
}

int local_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* local = reinterpret_cast<local_object*>(self);
    Py_VISIT(local->impl);
    for (PyObject* set : local->names) Py_VISIT(set);
    Py_VISIT(local->type);
    return 0;
}

// A subclass's own parts are released before this runs.
void local_dealloc(PyObject* self) {
    auto* local = reinterpret_cast<local_object*>(self);
    PyObject_GC_UnTrack(self);
    Py_XDECREF(local->impl);
    for (PyObject* set : local->names) Py_XDECREF(set);
    Py_XDECREF(local->type);
    Py_TYPE(self)->tp_free(self);
}

constexpr unsigned long kGcFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// dict's traversal is set at start-up; the rest is inherited.
PyTypeObject wrefdict_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._wrefdict",
    .tp_basicsize = sizeof(wrefdict_object),
    .tp_dealloc = wrefdict_dealloc,
    .tp_flags = kGcFlags,
    .tp_clear = wrefdict_clear,
    .tp_weaklistoffset = offsetof(wrefdict_object, weakreflist),
};

PyTypeObject greenlet_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._greenlet_deleted",
    .tp_basicsize = sizeof(greenlet_deleted_object),
    .tp_dealloc = greenlet_deleted_dealloc,
    .tp_call = greenlet_deleted_call,
    .tp_flags = kGcFlags,
    .tp_traverse = greenlet_deleted_traverse,
};

PyTypeObject local_deleted_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._local_deleted",
    .tp_basicsize = sizeof(local_deleted_object),
    .tp_dealloc = local_deleted_dealloc,
    .tp_call = local_deleted_call,
    .tp_flags = kGcFlags,
    .tp_traverse = local_deleted_traverse,
};

PyTypeObject entry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._localimpl_dict_entry",
    .tp_basicsize = sizeof(entry_object),
    .tp_dealloc = entry_dealloc,
    .tp_flags = kGcFlags,
    .tp_traverse = entry_traverse,
};

PyTypeObject registry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._localimpl",
    .tp_basicsize = sizeof(registry_object),
    .tp_dealloc = registry_dealloc,
    .tp_flags = kGcFlags,
    .tp_traverse = registry_traverse,
    .tp_weaklistoffset = offsetof(registry_object, weakreflist),
};

PyTypeObject local_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor.local",
    .tp_basicsize = sizeof(local_object),
    .tp_dealloc = local_dealloc,
    .tp_getattro = local_getattro,
    .tp_setattro = local_setattro,
    .tp_flags = kGcFlags | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Greenlet-local attributes in the objects tarnix._local makes, at the least cost (benchmarks only).",
    .tp_traverse = local_traverse,
    .tp_new = local_new,
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_floor",
    .m_doc = "The least that tarnix._local's storage can cost, for the benchmarks only.",
    .m_size = -1,
};

}  // namespace

PyMODINIT_FUNC PyInit__floor(void) {
    PyGreenlet_Import();
    if (!_PyGreenlet_API) return nullptr;
    greenlet_type = &PyGreenlet_Type;
    // The __dict__ slot is read directly only where greenlet's attribute
    // lookup is the generic one, which reads that same slot.
    if (greenlet_type->tp_dictoffset <= 0 || greenlet_type->tp_getattro != PyObject_GenericGetAttr) {
        PyErr_SetString(PyExc_ImportError, "_floor: greenlet keeps its __dict__ where this module cannot reach it");
        return nullptr;
    }
    greenlet_dict_offset = greenlet_type->tp_dictoffset;
    wrefdict_type.tp_base = &PyDict_Type;
    wrefdict_type.tp_traverse = PyDict_Type.tp_traverse;
    for (PyTypeObject* type :
         {&wrefdict_type, &greenlet_deleted_type, &local_deleted_type, &entry_type, &registry_type, &local_type}) {
        if (PyType_Ready(type) < 0) return nullptr;
    }
    if (check_switches_move_stamps() < 0) return nullptr;
    rawlink_name = PyUnicode_InternFromString("rawlink");
    unlink_name = PyUnicode_InternFromString("unlink");
    init_name = PyUnicode_InternFromString("__init__");
    getattr_name = PyUnicode_InternFromString("__getattr__");
    dict_name = PyUnicode_InternFromString("__dict__");
    if (!rawlink_name || !unlink_name || !init_name || !getattr_name || !dict_name) return nullptr;
    object_init = _PyType_Lookup(&PyBaseObject_Type, init_name);
    if (!(field_name_set = PySet_New(nullptr))) return nullptr;
    for (size_t i = 0; i < std::size(kFieldNames); i++) {
        if (!(field_names[i] = PyUnicode_InternFromString(kFieldNames[i])) ||
            PySet_Add(field_name_set, field_names[i]) < 0) {
            return nullptr;
        }
    }
    traceback_code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(__FILE__, "_floor._local_get_dict", __LINE__));
    // With builtins of its own, a frame does not make up a namespace for them.
    if (!traceback_code || !(traceback_globals = PyDict_New()) ||
        PyDict_SetItemString(traceback_globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        return nullptr;
    }
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    Py_INCREF(&local_type);
    if (PyModule_AddObject(module, "local", reinterpret_cast<PyObject*>(&local_type)) < 0) {
        Py_DECREF(&local_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
