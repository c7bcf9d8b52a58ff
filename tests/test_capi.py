"""The C-level interface, driven through a compiled client as a sibling module would use it."""

import collections
import copy
import ctypes
import gc
import itertools
import sys
import weakref

import greenlet
import pytest

import tarnix._local as mod
from tarnix._local import local

from conftest import KEY_PREFIX, SOURCE, native_entries, run_in_greenlet

SIGNATURES = {
    "_PYPY": "int",
    "ref": "PyObject *",
    "copy": "PyObject *",
    "_marker": "PyObject *",
    "key_prefix": "PyObject *",
    "_greenlet_imported": "int",
    "_local_attrs": "PyObject *",
    "_init": "void (void)",
    "_localimpl_create_dict": "PyObject *(struct __pyx_obj_6tarnix_6_local__localimpl *, PyGreenlet *, PyObject *)",
    "_local_get_dict": "PyObject *(struct __pyx_obj_6tarnix_6_local_local *)",
    "_local__copy_dict_from": "PyObject *(struct __pyx_obj_6tarnix_6_local_local *, "
    "struct __pyx_obj_6tarnix_6_local__localimpl *, PyObject *)",
    "_local_find_descriptors": "PyObject *(struct __pyx_obj_6tarnix_6_local_local *)",
    "all_local_dicts_for_greenlet": "PyObject *(PyGreenlet *, int __pyx_skip_dispatch)",
}

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]


def test_exports_in_order_with_exact_signatures():
    assert list(mod.__pyx_capi__) == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert capsule_name(mod.__pyx_capi__[name]) == signature.encode()


def test_variables_read_through_their_addresses(capi_client):
    values = capi_client.read_variables()
    assert values["_PYPY"] == 0 and values["_greenlet_imported"] == 1
    assert values["ref"] is weakref.ref and values["copy"] is copy.copy
    assert values["key_prefix"] == KEY_PREFIX
    assert type(values["_marker"]) is object
    assert values["_local_attrs"] == {
        "_local__impl", "_local_type_get_descriptors", "_local_type_set_or_del_descriptors",
        "_local_type_del_descriptors", "_local_type_set_descriptors", "_local_type", "_local_type_vars",
        "__class__", "__cinit__",
    }
    assert set(local.__slots__) == values["_local_attrs"] - {"__class__", "__cinit__"}


@pytest.mark.parametrize(
    "kind, name, signature, error, message",
    [
        ("function", "_local_get_dict", "PyObject *(void)", TypeError,
         "C function tarnix._local._local_get_dict has wrong signature (expected PyObject *(void), "
         "got PyObject *(struct __pyx_obj_6tarnix_6_local_local *))"),
        ("variable", "key_prefix", "int", TypeError,
         "C variable tarnix._local.key_prefix has wrong signature (expected int, got PyObject *)"),
        ("function", "_missing", "void (void)", ImportError,
         "tarnix._local does not export expected C function _missing"),
        ("variable", "_missing", "int", ImportError, "tarnix._local does not export expected C variable _missing"),
    ],
)
def test_importer_refuses_what_does_not_match(capi_client, kind, name, signature, error, message):
    with pytest.raises(error) as info:
        capi_client.try_import(kind, mod, name, signature)
    assert str(info.value) == message


def test_importer_of_a_module_without_exports(capi_client):
    with pytest.raises(AttributeError, match="__pyx_capi__"):
        capi_client.try_import("function", greenlet, "_init", "void (void)")


def test_vtable_capsule(capi_client):
    assert capsule_name(local.__dict__["__pyx_vtable__"]) is None
    capi_client.try_import_vtable(local)
    assert capi_client.same_vtable(local()) and capi_client.same_vtable(Plain())
    # The table is published on local itself; subclasses and other types have none.
    for other in (Plain, int):
        with pytest.raises(KeyError):
            capi_client.try_import_vtable(other)


def test_init_twice_leaves_the_binding(capi_client):
    capi_client.call_init()
    obj = local()
    obj.a = 1
    assert obj.a == 1 and capi_client.read_variables()["_greenlet_imported"] == 1


def test_registry_and_dictionary_through_the_interface(capi_client):
    obj = local()
    obj.a = 1
    assert capi_client.get_dict(obj) is obj.__dict__
    registry = capi_client.registry_of(obj)
    assert type(registry) is mod._localimpl

    def elsewhere():
        current = greenlet.getcurrent()
        made = capi_client.create_dict(registry, current, id(current))
        assert made == {} and obj.__dict__ is made
        # A second call replaces the entry: the first dictionary is gone.
        again = capi_client.create_dict(registry, current, id(current))
        return again is obj.__dict__ and again is not made

    assert run_in_greenlet(elsewhere)


def test_find_descriptors_through_the_interface(capi_client):
    class Sub(local):
        x = 5

        @property
        def p(self):
            return 1

        def m(self):
            return 2

    gets, dels, set_or_dels, sets = capi_client.find_descriptors(Sub())
    assert {"p", "m"} <= gets and "x" not in gets
    assert "p" in dels and "p" in set_or_dels and "p" in sets
    assert "m" not in dels | sets and dels == set_or_dels and dels is not set_or_dels


def test_copy_dict_from_through_the_interface(capi_client):
    source, target = local(), local()
    source.a = 1
    assert capi_client.copy_dict_from(target, capi_client.registry_of(source), {"b": 2}) is None
    assert target.__dict__ == {"b": 2}
    with pytest.raises(AssertionError):
        capi_client.copy_dict_from(target, capi_client.registry_of(target), {})


@pytest.mark.parametrize("duplicate, given", [([], "list"), (collections.OrderedDict(), "collections.OrderedDict")])
def test_copy_dict_from_builds_the_entry_through_its_constructor(capi_client, duplicate, given):
    source, target = local(), local()
    target.a = 1
    with pytest.raises(TypeError, match=f"^Expected dict, got {given}$") as info:
        capi_client.copy_dict_from(target, capi_client.registry_of(source), duplicate)
    assert native_entries(info.value) == [
        ("tarnix._local._local__copy_dict_from", SOURCE),
        ("tarnix._local._localimpl_dict_entry.__init__", SOURCE),
    ]
    assert target.__dict__ == {"a": 1}


def test_listing_through_the_interface_skips_the_type_test(capi_client):
    obj = local()
    obj.a = 1
    pairs = capi_client.all_local_dicts(greenlet.getcurrent(), 1)
    assert ((local, id(obj)), {"a": 1}) in pairs
    assert capi_client.all_local_dicts(greenlet.getcurrent(), 0) == pairs


class Overriding(local):
    def __copy__(self):
        made = Plain()
        made.overridden = True
        return made


class Plain(local):
    pass


@pytest.mark.parametrize("via", ["copy_via_object", "copy_via_capsule"])
def test_method_table_copy_and_its_dispatch(capi_client, via):
    call = getattr(capi_client, via)
    obj = Overriding()
    obj.a = 1
    assert call(obj, 0).overridden  # a Python subclass's override is honoured
    skipped = call(obj, 1)
    assert type(skipped) is Overriding and skipped.a == 1
    plain = Plain()
    plain.b = 2
    assert call(plain, 0).b == 2


def test_method_table_refuses_an_override_returning_a_non_local(capi_client):
    class Bad(local):
        def __copy__(self):
            return 5

    class Nothing(local):
        def __copy__(self):
            return None

    with pytest.raises(TypeError, match="Cannot convert int to tarnix._local.local"):
        capi_client.copy_via_object(Bad(), 0)
    assert capi_client.copy_via_object(Nothing(), 0) is None


def test_client_holds_no_references(capi_client):
    obj = local()
    capi_client.get_dict(obj)
    ref = weakref.ref(capi_client.registry_of(obj))
    del obj
    gc.collect()
    assert ref() is None


@pytest.fixture
def bypass_names(capi_client):
    """The module's own set of names that bypass the local dictionary, put back as it was after the test."""
    names = capi_client.read_variables()["_local_attrs"]
    before = set(names)
    yield names
    names.clear()
    names.update(before)


def test_names_a_sibling_adds_to_the_bypass_set_bypass_the_local_dictionary(bypass_names):
    # Enough names that, whatever the hash seed, some start their probe at
    # a free slot of the set's table and some at an occupied one.
    obj = local()
    names = [f"name{i}" for i in range(300)]
    for name in names:
        setattr(obj, name, name)
    for name in names:
        bypass_names.add(name)
        with pytest.raises(AttributeError, match=f"object has no attribute '{name}'"):
            getattr(obj, name)
        with pytest.raises(Exception) as direct:
            object.__setattr__(obj, name, 1)
        with pytest.raises(type(direct.value)) as through:
            setattr(obj, name, 1)
        assert str(through.value) == str(direct.value)
        bypass_names.discard(name)
        assert getattr(obj, name) == name
    assert obj.__dict__ == {name: name for name in names}


def set_slots(names):
    """The number of slots of a set's table, which its size reports."""
    return (sys.getsizeof(names) - sys.getsizeof(set())) // 16 or 8


@pytest.mark.parametrize("spelling", ["same object", "equal copy"])
def test_names_whose_probes_start_at_one_slot_are_each_found(bypass_names, spelling):
    # Up to a dozen names whose probes all start at one slot of the table
    # fill the slots after it and then lie elsewhere, where only the set's
    # own lookup finds them; one removed leaves a dummy among them. Each is
    # found, and none of the names that start there too but were never
    # added, also when asked for by an equal string of its own, which only
    # the set may compare with its twin. Tried from every slot of the table,
    # near its end too, where the slots after the start would run past it.
    fillers = (f"filler{i}" for i in itertools.count())
    while set_slots(bypass_names) < 128:
        bypass_names.add(next(fillers))
    before = list(bypass_names)
    for start in range(128):
        # Made again, so that no dummy of an earlier round lies in the way.
        bypass_names.clear()
        bypass_names.update(before)
        slots = set_slots(bypass_names)
        candidates = (f"crowd{start}_{i}" for i in itertools.count())
        crowd = list(itertools.islice((name for name in candidates if hash(name) % slots == start), 16))
        added = crowd[: 1 + start % 12]  # from one name to more than the slots after the start hold
        removed = added[2] if len(added) > 3 else None
        obj = local()
        for name in crowd:
            setattr(obj, name, name)
        bypass_names.update(added)
        bypass_names.discard(removed)
        for name in crowd:
            asked = name if spelling == "same object" else "".join(name)
            assert (asked is name) == (spelling == "same object") and hash(asked) == hash(name)
            if name in added and name != removed:
                with pytest.raises(AttributeError):
                    getattr(obj, asked)
            else:
                assert getattr(obj, asked) == name
