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
// its class (copies, made on creation, of sets worked out once for the type)
// and the class; the registry holds its key, `dicts`, the constructor's
// arguments (the tuple received and a new dict) and (type, id(local)). A first
// use asks the greenlet for `rawlink`, and a local's death asks it for
// `unlink`, as ordinary attribute lookup would answer: the type's answer is
// kept per version of the type, and the instance dictionary is read only when
// it holds anything. Either is called when found.
//
// It has only what a plain `local` needs on plain greenlets: no subclasses,
// descriptors, __init__, copying, and no messages or traceback entries of its
// own. What it keeps is every shortcut that leaves
// the objects and their behaviour as they are: free lists for its own small
// objects, one cached id int per greenlet address, dict operations by known
// hash where the key is an int, and the greenlet's __dict__ slot read
// directly. The callbacks are called through tp_call, as the module's must
// be: with vectorcall, CPython itself would refuse keyword names that are not
// strings, with its own message, before the callee could.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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
PyAPI_FUNC(int) _PyDict_DelItem_KnownHash(PyObject* mp, PyObject* key, Py_hash_t hash);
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

// dict.pop(key, None) with the result dropped: a missing key is no error.
int id_discard(PyObject* dict, PyObject* key, Py_hash_t hash) {
#if FLOOR_KNOWN_HASH
    if (_PyDict_DelItem_KnownHash(dict, key, hash) == 0) return 0;
#else
    (void)hash;
    if (PyDict_DelItem(dict, key) == 0) return 0;
#endif
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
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

// ---- rawlink and unlink, as getattr(greenlet, name, None) gives them ---------

PyObject* rawlink_name = nullptr;  // interned
PyObject* unlink_name = nullptr;

// What the greenlet type's MRO holds for a name, kept per version of the type.
struct TypeAnswer {
    unsigned int version = 0;
    PyObject* found = nullptr;  // borrowed from the type
};
TypeAnswer rawlink_answer, unlink_answer;

bool version_holds(unsigned int version) {
#if PY_VERSION_HEX >= 0x030C0000
    return version != 0 && greenlet_type->tp_version_tag == version;
#else
    return PyType_HasFeature(greenlet_type, Py_TPFLAGS_VALID_VERSION_TAG) && greenlet_type->tp_version_tag == version;
#endif
}

PyObject* type_answer(TypeAnswer& answer, PyObject* name) {
    if (version_holds(answer.version)) return answer.found;
    answer.found = _PyType_Lookup(greenlet_type, name);
    answer.version = greenlet_type->tp_version_tag;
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
        PyObject* found = PyDict_GetItemWithError(dict, name);
        Py_XINCREF(found);
        return found;
    }
    PyObject* found = PyObject_GetAttr(greenlet, name);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return found;
}

// ---- greenlet ids: one int per greenlet address -------------------------------
// id() of an object is its address, so the int made for an address stays right
// for whatever lives there next. The table keeps one per address in use, with
// its hash, so that a registry's `dicts` is probed with the very int it holds
// as the key, settled by identity. Ints that nothing else holds any more are
// dropped when the table fills, so it grows with the greenlets in use, not
// with all that ever were.

struct IdSlot {
    uintptr_t address;
    PyObject* id;  // owned; null for an empty slot
    Py_hash_t hash;
};

IdSlot* id_slots = nullptr;
size_t id_capacity = 0;  // a power of two
int id_shift = 64;
size_t id_count = 0;

size_t id_home(uintptr_t address) {
    // Objects are aligned, so their low bits tell little.
    return static_cast<size_t>((uint64_t{address} * 0x9E3779B97F4A7C15u) >> id_shift);
}

IdSlot* id_probe(IdSlot* slots, size_t mask, uintptr_t address) {
    for (size_t i = id_home(address);; i = (i + 1) & mask) {
        if (!slots[i].id || slots[i].address == address) return &slots[i];
    }
}

int id_rehash() {
    size_t kept = 0;
    for (size_t i = 0; i < id_capacity; i++) kept += id_slots[i].id && Py_REFCNT(id_slots[i].id) > 1;
    size_t capacity = 64;
    int shift = 58;
    while (capacity < 4 * (kept + 1)) capacity *= 2, shift--;
    auto* slots = static_cast<IdSlot*>(PyMem_Calloc(capacity, sizeof(IdSlot)));
    if (!slots) return PyErr_NoMemory(), -1;
    IdSlot* old = id_slots;
    const size_t old_capacity = id_capacity;
    id_slots = slots, id_capacity = capacity, id_shift = shift, id_count = kept;
    for (size_t i = 0; i < old_capacity; i++) {
        if (!old[i].id) continue;
        if (Py_REFCNT(old[i].id) > 1) {
            *id_probe(slots, capacity - 1, old[i].address) = old[i];
        } else {
            Py_DECREF(old[i].id);  // an int: no code runs
        }
    }
    PyMem_Free(old);
    return 0;
}

// The slot of id(greenlet); the int is borrowed from the table, which keeps
// it until a later call makes room.
IdSlot* greenlet_id(PyObject* greenlet) {
    const auto address = reinterpret_cast<uintptr_t>(greenlet);
    IdSlot* slot = id_probe(id_slots, id_capacity - 1, address);
    if (slot->id) return slot;
    if (2 * (id_count + 1) > id_capacity) {
        if (id_rehash() < 0) return nullptr;
        slot = id_probe(id_slots, id_capacity - 1, address);
    }
    PyObject* id = PyLong_FromVoidPtr(greenlet);
    if (!id) return nullptr;
    const Py_hash_t hash = PyObject_Hash(id);
    *slot = {address, id, hash};
    id_count++;
    return slot;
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

// Nothing here needs tp_clear: every cycle through these objects passes
// through a dict (a local dict, `dicts` or a greenlet's __dict__), which the
// collector clears.

// ---- _wrefdict -------------------------------------------------------------------

void wrefdict_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<wrefdict_object*>(self)->weakreflist) PyObject_ClearWeakRefs(self);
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
    PyObject* dicts = referent(g->wrdicts);
    if (!dicts) Py_RETURN_NONE;  // the registry died first
    const int done = PyDict_GET_SIZE(dicts) ? id_discard(dicts, g->idt, g->hash) : 0;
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
PyObject* create_dict(registry_object* registry, PyObject* greenlet, IdSlot* id) {
    if (!Py_IS_TYPE(greenlet, greenlet_type)) {
        PyErr_SetString(PyExc_TypeError, "_floor.local serves plain greenlets only");
        return nullptr;
    }
    PyObject* idt = id->id;
    const Py_hash_t hash = id->hash;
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

// The current greenlet's dictionary for `self`, made on its first use: a new
// reference, or null with an exception set.
PyObject* current_dict(local_object* self) {
    PyObject* current = reinterpret_cast<PyObject*>(PyGreenlet_GetCurrent());
    if (!current) return nullptr;
    registry_object* registry = self->impl;
    PyObject* localdict = nullptr;
    if (IdSlot* id = greenlet_id(current)) {
        PyObject* entry = id_get(registry->dicts, id->id, id->hash);
        if (entry) {
            localdict = reinterpret_cast<entry_object*>(entry)->localdict;
            Py_INCREF(localdict);
        } else if (!PyErr_Occurred()) {
            localdict = create_dict(registry, current, id);
        }
    }
    Py_DECREF(current);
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

// The name sets of the one class there is, worked out again only when the
// type has changed; each local gets its own copies.
struct TypeNames {
    unsigned int version = 0;
    PyObject* sets[kNameSets] = {};  // owned
};
TypeNames type_names;

// Whether the type of the attribute `attribute` has the attribute `name`.
bool attribute_type_has(PyObject* attribute, const char* name) {
    PyObject* found = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(attribute)), name);
    PyErr_Clear();
    Py_XDECREF(found);
    return found != nullptr;
}

// Sorts every name that dir() lists for `type` into get, delete,
// set-or-delete and set names, and keeps them with the set of all of them.
int find_names(PyTypeObject* type) {
    PyObject* listed = PyObject_Dir(reinterpret_cast<PyObject*>(type));
    if (!listed) return -1;
    PyObject* sets[kNameSets] = {PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr),
                                 PySet_New(listed)};
    int done = 0;
    for (PyObject* set : sets) done = set ? done : -1;
    for (Py_ssize_t i = 0; done == 0 && i < PyList_GET_SIZE(listed); i++) {
        PyObject* name = PyList_GET_ITEM(listed, i);
        PyObject* attribute = _PyType_Lookup(type, name);
        if (!attribute) {
            PyErr_SetObject(PyExc_AttributeError, name);
            done = -1;
            break;
        }
        Py_INCREF(attribute);
        const bool get = attribute_type_has(attribute, "__get__");
        const bool del = attribute_type_has(attribute, "__delete__");
        const bool set = attribute_type_has(attribute, "__set__");
        Py_DECREF(attribute);
        if ((get && PySet_Add(sets[0], name) < 0) || (del && PySet_Add(sets[1], name) < 0) ||
            (del && PySet_Add(sets[2], name) < 0) || (set && PySet_Add(sets[3], name) < 0)) {
            done = -1;
        }
    }
    Py_DECREF(listed);
    if (done < 0) {
        for (PyObject* set : sets) Py_XDECREF(set);
        return -1;
    }
    // Kept as copies: a copy of a copy has the same table size, which CPython
    // copies slot by slot instead of inserting every name again.
    for (int i = 0; i < kNameSets; i++) {
        PyObject* kept = PySet_New(sets[i]);
        Py_DECREF(sets[i]);
        if (!kept) return -1;
        Py_XDECREF(type_names.sets[i]);
        type_names.sets[i] = kept;
    }
    type_names.version = type->tp_version_tag;
    return 0;
}

bool local_type_unchanged(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return type_names.version != 0 && type->tp_version_tag == type_names.version;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == type_names.version;
#endif
}

PyObject* local_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "Initialization arguments are not supported");
        return nullptr;
    }
    auto* self = PyObject_GC_New(local_object, type);
    if (!self) return nullptr;
    self->impl = nullptr;
    for (PyObject*& set : self->names) set = nullptr;
    self->type = nullptr;
    PyObject_GC_Track(self);
    PyObject* no_keywords = PyDict_New();
    if (!no_keywords) {
        Py_DECREF(self);
        return nullptr;
    }
    self->impl = new_registry(self, args, no_keywords);
    Py_DECREF(no_keywords);
    if (!self->impl) {
        Py_DECREF(self);
        return nullptr;
    }
    // The creating greenlet has its dictionary from the start.
    PyObject* localdict = current_dict(self);
    if (!localdict || (!local_type_unchanged(type) && find_names(type) < 0)) {
        Py_XDECREF(localdict);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(localdict);
    for (int i = 0; i < kNameSets; i++) {
        if (!(self->names[i] = PySet_New(type_names.sets[i]))) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    self->type = reinterpret_cast<PyObject*>(type);
    Py_INCREF(type);
    return reinterpret_cast<PyObject*>(self);
}

PyObject* local_getattro(PyObject* self, PyObject* name) {
    if (!PyUnicode_Check(name)) return PyObject_GenericGetAttr(self, name);
    PyObject* localdict = current_dict(reinterpret_cast<local_object*>(self));
    if (!localdict) return nullptr;
    PyObject* value = PyDict_GetItemWithError(localdict, name);
    Py_XINCREF(value);
    Py_DECREF(localdict);
    if (value || PyErr_Occurred()) return value;
    return PyObject_GenericGetAttr(self, name);
}

int local_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) return PyObject_GenericSetAttr(self, name, value);
    PyObject* localdict = current_dict(reinterpret_cast<local_object*>(self));
    if (!localdict) return -1;
    int done = value ? PyDict_SetItem(localdict, name, value) : PyDict_DelItem(localdict, name);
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

void local_dealloc(PyObject* self) {
    auto* local = reinterpret_cast<local_object*>(self);
    PyObject_GC_UnTrack(self);
    Py_XDECREF(local->impl);
    for (PyObject* set : local->names) Py_XDECREF(set);
    Py_XDECREF(local->type);
    PyObject_GC_Del(self);
}

constexpr unsigned long kGcFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

// dict's collector support is inherited along with everything else.
PyTypeObject wrefdict_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_floor._wrefdict",
    .tp_basicsize = sizeof(wrefdict_object),
    .tp_dealloc = wrefdict_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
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
    .tp_flags = kGcFlags,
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
    for (PyTypeObject* type :
         {&wrefdict_type, &greenlet_deleted_type, &local_deleted_type, &entry_type, &registry_type, &local_type}) {
        if (PyType_Ready(type) < 0) return nullptr;
    }
    if (id_rehash() < 0) return nullptr;
    rawlink_name = PyUnicode_InternFromString("rawlink");
    unlink_name = PyUnicode_InternFromString("unlink");
    if (!rawlink_name || !unlink_name || find_names(&local_type) < 0) return nullptr;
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
