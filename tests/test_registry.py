"""The storage registry: ``_localimpl``, its entries and the links it builds.

Registry fields are not Python attributes: these tests read them by name
through the helpers in conftest.py.
"""

import copy
import functools
import gc
import random
import sys
import tracemalloc
import types
import typing
import weakref

import greenlet
import pytest

from tarnix import _local
from tarnix._local import local
from tarnix.greenlet import Greenlet

from conftest import (
    KEY_PREFIX,
    LOCAL_FIELDS,
    REGISTRY_FIELDS,
    assert_flat,
    collect,
    count_blocks,
    entry_parts,
    local_fields,
    outcome,
    park,
    reference_snapshot,
    registry_dicts,
    registry_key,
    registry_keys,
    registry_of,
    registry_parts,
    run_in_greenlet,
    tb_names,
    traversed_fields,
    with_readers,
)

# ---- the object graph, the module's and the floor's alike ------------------


class Storage(typing.NamedTuple):
    """A greenlet-local type, the module that makes its records, and readers
    of those records' fields by name."""

    module: types.ModuleType
    local: type
    key_prefix: str
    local_fields: typing.Callable
    registry_parts: typing.Callable
    entry_parts: typing.Callable


def _visited(obj, names):
    """The last fields that the collector visits, by name: the floor's records,
    which the compiled client does not read, in their declaration order."""
    referents = gc.get_referents(obj)
    return dict(zip(names, referents[len(referents) - len(names):]))


@pytest.fixture(params=["tarnix", "floor"])
def storage(request):
    """tarnix's local, and the benchmarks' floor local, which must make the
    same objects linked the same way (bench/floor)."""
    if request.param == "tarnix":
        return Storage(_local, local, KEY_PREFIX, local_fields, registry_parts, entry_parts)
    floor = request.getfixturevalue("floor")
    return Storage(
        floor,
        floor.local,
        "_tarnix_floor_localimpl_",
        lambda obj: _visited(obj, LOCAL_FIELDS),
        # The key is held but not visited.
        lambda registry: _visited(registry, REGISTRY_FIELDS[1:]),
        lambda entry: tuple(_visited(entry, ("wrgreenlet", "localdict")).values()),
    )


def _keys(glet, prefix):
    return sorted(k for k in glet.__dict__ if isinstance(k, str) and k.startswith(prefix))


@pytest.mark.parametrize("links", ["weak reference", "own rawlink and unlink"])
def test_the_object_graph(storage, links):
    """What a local, its registry and each greenlet's first use make, and what
    either death releases."""
    mod, prefix = storage.module, storage.key_prefix

    class WithInit(storage.local):
        def __init__(self, *args, **kwargs):
            pass

    # A new object registers exactly the creating greenlet.
    def created(cls, args, kwargs):
        glet = greenlet.getcurrent()
        obj = cls(*args, **kwargs)
        registry = storage.local_fields(obj)["_local__impl"]
        assert type(registry) is mod._localimpl
        parts = storage.registry_parts(registry)
        dicts = parts["dicts"]

        assert type(dicts) is mod._wrefdict
        assert list(dicts) == [id(glet)]
        entry = dicts[id(glet)]
        assert type(entry) is mod._localimpl_dict_entry
        wrgreenlet, localdict = storage.entry_parts(entry)
        assert wrgreenlet() is glet
        assert localdict == {}
        assert obj.__dict__ is localdict

        assert parts["localargs"] == args and type(parts["localargs"]) is tuple
        assert parts["localkwargs"] == kwargs and type(parts["localkwargs"]) is dict
        assert parts["localtypeid"] == (cls, id(obj))

        key = prefix + str(id(registry))
        assert key[len(prefix):].isdigit()
        assert _keys(glet, prefix) == [key]
        assert glet.__dict__[key]() is registry
        return True

    assert run_in_greenlet(created, storage.local, (), {})
    assert run_in_greenlet(created, WithInit, (1, "two"), {"three": 3})

    # Each object holds its own copies of its class's name sets, then the class.
    obj, other = storage.local(), storage.local()
    fields = storage.local_fields(obj)
    gets, dels, sets, listed = reference_snapshot(storage.local)
    assert {"__class__", "__getattribute__", "__init__"} <= gets and "__doc__" not in gets
    assert "__class__" in dels and "__init__" not in dels
    assert fields["_local_type_get_descriptors"] == gets
    assert fields["_local_type_set_or_del_descriptors"] == dels
    assert fields["_local_type_del_descriptors"] == dels
    assert fields["_local_type_set_or_del_descriptors"] is not fields["_local_type_del_descriptors"]
    assert fields["_local_type_set_descriptors"] == sets
    assert fields["_local_type_vars"] == listed
    assert fields["_local_type"] is storage.local
    other_fields = storage.local_fields(other)
    assert all(a is not b for a, b in zip(list(fields.values())[1:-1], list(other_fields.values())[1:-1]))
    del other, fields, other_fields

    # A second greenlet gets its own entry and key. Its end is heard through
    # the weak reference's callback, or through a rawlink of its own, found
    # in its __dict__ as ordinary lookup finds it; so is unlink.
    main = greenlet.getcurrent()
    registry = storage.local_fields(obj)["_local__impl"]
    dicts = storage.registry_parts(registry)["dicts"]
    key = prefix + str(id(registry))
    calls = []

    def first_use():
        if links == "own rawlink and unlink":
            me = greenlet.getcurrent()
            me.rawlink = lambda callback: calls.append(("rawlink", callback))
            me.unlink = lambda callback: calls.append(("unlink", callback))
        obj.x = 1  # noqa: F821 (deleted below, after use)

    glet, _ = park(first_use)
    assert sorted(dicts) == sorted([id(main), id(glet)])
    wrgreenlet, localdict = storage.entry_parts(dicts[id(glet)])
    assert wrgreenlet() is glet and localdict == {"x": 1}
    assert _keys(glet, prefix) == [key]
    wrlocal = glet.__dict__[key]
    assert type(wrlocal) is weakref.ref and wrlocal() is registry
    if links == "weak reference":
        assert list(glet.__dict__) == [key]
        greenlet_deleted = wrgreenlet.__callback__
    else:
        assert wrgreenlet.__callback__ is None
        assert [kind for kind, _ in calls] == ["rawlink"]
        greenlet_deleted = calls[0][1]
    assert type(greenlet_deleted) is mod._greenlet_deleted
    idt, wrdicts = gc.get_referents(greenlet_deleted)
    assert idt == id(glet)
    assert wrdicts() is dicts and wrdicts.__callback__ is None
    local_deleted = wrlocal.__callback__
    assert type(local_deleted) is mod._local_deleted
    assert gc.get_referents(local_deleted) == [wrgreenlet, greenlet_deleted]
    del wrgreenlet, localdict, wrlocal, greenlet_deleted, idt, wrdicts, local_deleted

    # A greenlet's end takes its entry, and its id goes with the last key or
    # callback that held it: the int is held by no one else.
    ended = greenlet.greenlet(lambda: setattr(obj, "x", 2))  # noqa: F821 (deleted below, after use)
    ended.switch()
    assert sorted(dicts) == sorted([id(main), id(glet), id(ended)])
    (ended_id,) = [k for k in dicts if k == id(ended)]
    del ended
    assert sorted(dicts) == sorted([id(main), id(glet)])
    # A fresh int held by one name, as `ended_id` is, counts what the test
    # alone holds; how the call's argument counts differs between versions
    # (from 3.14 a reference on the stack may be borrowed and count nothing).
    alone = int(str(ended_id))
    assert alone is not ended_id and sys.getrefcount(ended_id) == sys.getrefcount(alone)

    # The object's end takes its key out of every live greenlet's __dict__,
    # through the greenlet's own unlink where it has one, and frees dicts.
    alive = weakref.ref(dicts)
    del obj, registry, dicts
    assert alive() is None
    assert key not in glet.__dict__ and key not in main.__dict__
    if links == "weak reference":
        assert glet.__dict__ == {}
    else:
        assert [kind for kind, _ in calls] == ["rawlink", "unlink"]
        assert calls[1][1] is calls[0][1]
    glet.switch()

    def both_deaths():
        o = storage.local()
        g, _ = park(setattr, o, "x", [1])
        h, _ = park(setattr, o, "x", [2])
        del g
        del o
        h.switch()

    assert_flat(both_deaths)


class WithInit(local):
    def __init__(self, *args, **kwargs):
        pass


def test_collector_visits_every_registry_field_but_its_key():
    # The key, an exact str, can be part of no cycle.
    obj = WithInit(1, k=2)
    for registry in (registry_of(obj), _local._localimpl.__new__(_local._localimpl)):
        parts = registry_parts(registry)
        visited = [id(parts[name]) for name in REGISTRY_FIELDS if name != "key"]
        assert [id(r) for r in gc.get_referents(registry)] == visited
    assert registry_parts(registry_of(obj))["key"] == registry_key(registry_of(obj))


def test_two_locals_in_one_greenlet_add_two_keys():
    def body():
        first, second = local(), local()
        keys = registry_keys(greenlet.getcurrent())
        assert keys == sorted([registry_key(registry_of(first)), registry_key(registry_of(second))])
        assert len(set(keys)) == 2
        return True

    assert run_in_greenlet(body)


def listed_after_its_end(obj):
    glet = greenlet.greenlet(lambda: None)
    glet.switch()
    assert _local.all_local_dicts_for_greenlet(glet) == []
    return glet


def copied_from_without_values(obj):
    glet = greenlet.greenlet(lambda: outcome(copy.copy, obj))
    assert glet.switch()[0] is KeyError
    return glet


@pytest.mark.parametrize("ask", [listed_after_its_end, copied_from_without_values])
def test_an_id_asked_for_without_making_an_entry_is_kept_by_no_one(ask):
    # An id kept for a mere lookup would outlive its greenlet, since no
    # callback of a registry forgets it.
    obj = local()
    collect()
    before = count_blocks()
    asked = [ask(obj) for _ in range(2000)]
    del asked
    collect()
    assert count_blocks() - before < 200


@pytest.mark.parametrize("first_to_go", ["greenlets", "object"])
def test_ids_of_a_burst_of_live_greenlets_go_with_them(first_to_go):
    # The ids of greenlets alive at once are kept for their lookups, however
    # many there are; whichever ends first, the greenlets or the object
    # whose keys the ids are, none of them may stay behind.
    box = [local()]
    main = greenlet.getcurrent()
    glets = [greenlet.greenlet(lambda: (setattr(box[0], "x", 1), main.switch())) for _ in range(10000)]
    for glet in glets:
        glet.switch()
    keys = [key for key in registry_dicts(box[0]) if key != id(main)]
    assert len(keys) == len(glets)
    if first_to_go == "object":
        box.clear()
        collect()
    for glet in glets:
        glet.switch()
    del glets, glet
    collect()
    # Each key is held by the list alone, as each of these fresh ints is.
    alone = [int(str(key)) for key in keys]
    assert [sys.getrefcount(key) for key in keys] == [sys.getrefcount(fresh) for fresh in alone]


class _Gone:
    pass


def _callback_of(obj, glet):
    """The _greenlet_deleted that the end of ``glet`` calls for ``obj``."""
    wrgreenlet, _ = entry_parts(registry_dicts(obj)[id(glet)])
    return wrgreenlet.__callback__


def ended_in_a_cycle_with_a_local_of_its_own(count):
    # The collector frees each greenlet together with the local, its entry
    # and its callback, and calls no weak-reference callback of its garbage.
    def run():
        mine = local()
        mine.me = [greenlet.getcurrent()]
        greenlet.getcurrent().mine = mine

    glets = [greenlet.greenlet(run) for _ in range(count)]
    for glet in glets:
        glet.switch()


def callbacks_emptied(count, entries_first=False):
    # Each greenlet's callback is made to forget nothing, then the object
    # goes before the greenlets end. Its table holds each id last, but for
    # the id table; or, with the entries removed first, each callback does.
    obj = local()
    glets = [park(setattr, obj, "x", 1)[0] for _ in range(count)]
    for glet in glets:
        callback = _callback_of(obj, glet)
        if entries_first:
            del registry_dicts(obj)[id(glet)]
        callback.__init__(None, weakref.ref(_Gone()))
    del obj, callback
    for glet in glets:
        glet.switch()


@pytest.mark.parametrize("lose", [
    pytest.param(ended_in_a_cycle_with_a_local_of_its_own, id="cyclic-garbage"),
    pytest.param(callbacks_emptied, id="callbacks-emptied"),
    pytest.param(functools.partial(callbacks_emptied, entries_first=True), id="entries-removed-callbacks-emptied"),
])
def test_ids_that_no_registry_keys_and_no_callback_forgets_go_all_the_same(lose):
    # Greenlets alive at once, whose ids the table keeps, then left with no
    # registry keyed by their ids and no callback that forgets them: the
    # table must let their ids go as well, and shrink back.
    tracemalloc.start()
    try:
        # The first burst fills the module's lists of freed records for
        # reuse, as any burst does once.
        for count in (2048, 10000):
            start = tracemalloc.get_traced_memory()[0]
            lose(count)
            collect()
            grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert grown < 10 * count, "%d bytes stayed after %d greenlets" % (grown, count)


def test_thousands_of_live_greenlets_each_find_their_own_entry():
    # More greenlets than any per-address memo of ids could hold, visited in
    # an order unrelated to their addresses: every visit must land on the
    # visiting greenlet's own entry, under its own id.
    first, second = local(), type("Sub", (local,), {})()
    main = greenlet.getcurrent()

    def body(index):
        first.value, second.value = index, -index
        while True:
            main.switch((first.value, second.value))

    glets = [greenlet.greenlet(body) for _ in range(6000)]
    for index, glet in enumerate(glets):
        glet.switch(index)
    order = list(range(len(glets)))
    for seed in (1, 2):
        random.Random(seed).shuffle(order)
        seen = [glets[i].switch() for i in order]
        assert seen == [(i, -i) for i in order]
    for obj in (first, second):
        dicts = registry_dicts(obj)
        assert set(dicts) == {id(main)} | {id(glet) for glet in glets}
        assert all(entry_parts(dicts[id(glet)])[0]() is glet for glet in glets)
    for glet in glets:
        glet.throw(greenlet.GreenletExit)


def _burst(objs, count):
    """``count`` greenlets use each of ``objs`` at once and then end; returns their entry tables' peak sizes."""
    main = greenlet.getcurrent()

    def body():
        for obj in objs:
            obj.burst = 1
        main.switch()

    glets = [greenlet.greenlet(body) for _ in range(count)]
    for glet in glets:
        glet.switch()
    peaks = [sys.getsizeof(registry_dicts(obj)) for obj in objs]
    for glet in glets:
        glet.switch()
    del glets, glet
    gc.collect()
    return peaks


def test_after_a_burst_of_greenlets_the_entry_table_shrinks_and_keeps_its_items():
    # The same dicts object, with the same entries in the same order, in a
    # table about as small as before the burst.
    obj = local()
    survivors = [park(setattr, obj, "x", n)[0] for n in range(3)]
    dicts = registry_dicts(obj)
    items = list(dicts.items())
    before = sys.getsizeof(dicts)
    assert _burst([obj], 20000)[0] > 100 * before
    assert registry_dicts(obj) is dicts and list(dicts.items()) == items
    assert sys.getsizeof(dicts) <= 2 * before
    assert [glet.switch() for glet in survivors] == [None] * 3


def test_after_a_burst_over_many_locals_every_entry_table_shrinks():
    # Each greenlet's end pops from every table in turn; each table must
    # still be rebuilt, however many shrink at once.
    objs = [local() for _ in range(100)]
    before = [sys.getsizeof(registry_dicts(obj)) for obj in objs]
    peaks = _burst(objs, 1100)
    assert all(peak > 20 * size for peak, size in zip(peaks, before))
    after = [sys.getsizeof(registry_dicts(obj)) for obj in objs]
    kept = [n for n, (size, start) in enumerate(zip(after, before)) if size > 2 * start]
    assert kept == [], "%d of %d tables kept their burst's size" % (len(kept), len(objs))


def test_an_entry_table_with_a_key_of_its_own_is_left_as_it_is():
    # A key that is not an int could run code when compared; the table it is
    # in is not rebuilt, and it keeps that key.
    class Key:
        def __hash__(self):
            return 7

        def __eq__(self, other):
            return self is other

    obj = local()
    dicts = registry_dicts(obj)
    planted = Key()
    dicts[planted] = "planted"
    (peak,) = _burst([obj], 5000)
    assert sys.getsizeof(dicts) == peak
    assert dicts[planted] == "planted" and set(dicts) == {id(greenlet.getcurrent()), planted}


class SparseOnNextDeath:
    """A local whose entry table the next greenlet death leaves sparse.

    Beside the creator's entry, 63 greenlets wait holding values; of a burst
    of 1985 more, all have ended but one, which has finished and is held
    here: dropping it pops the entry that leaves 64 of a peak of 2049."""

    def __init__(self):
        self.obj = obj = local()
        obj.v = "creator"
        main = greenlet.getcurrent()

        def body(value):
            obj.v = value
            main.switch()
            return getattr(obj, "v", "LOST")

        self.waiting = [greenlet.greenlet(body) for _ in range(63)]
        for n, glet in enumerate(self.waiting):
            glet.switch(n)
        burst = [greenlet.greenlet(body) for _ in range(1985)]
        for glet in burst:
            glet.switch("burst")
        self.last = burst.pop()
        for glet in burst:
            glet.switch()
        del burst, glet
        self.last.switch()
        self.dicts = registry_dicts(obj)
        self.keys = list(self.dicts)

    def values(self):
        """What the creator and each waiting greenlet read, letting them end."""
        return [getattr(self.obj, "v", "LOST")] + [glet.switch() for glet in self.waiting]


@pytest.mark.parametrize("stop", [lambda allowed: allowed + 1, lambda allowed: 0], ids=["one-fails", "all-fail"])
def test_a_rebuild_short_of_memory_leaves_the_entry_table_as_it_was(stop):
    # A rebuild only gives memory back: where it cannot be made, the table
    # keeps every entry, in order, and no error reaches anyone. The death's
    # own callback may fail before its pop, which then leaves its entry.
    testcapi = pytest.importorskip("_testcapi")
    outcomes = set()
    for allowed in range(16):
        case = SparseOnNextDeath()
        peak = sys.getsizeof(case.dicts)
        # The allocations after the first `allowed` fail, up to `stop`.
        testcapi.set_nomemory(allowed, stop(allowed))
        try:
            del case.last
        finally:
            testcapi.remove_mem_hooks()
        assert registry_dicts(case.obj) is case.dicts
        where = "failing after %d allocations" % allowed
        assert list(case.dicts) in (case.keys[:-1], case.keys), "%s: %d entries of %d" % (
            where, len(case.dicts), len(case.keys))
        assert case.values() == ["creator", *range(63)], where
        outcomes.add((len(case.dicts), sys.getsizeof(case.dicts) < peak))
    # The range reaches the rebuild: some fail in it, some complete it.
    assert {(64, False), (64, True)} <= outcomes


# ---- the weak links and their callbacks -----------------------------------


class RecordingLinks(greenlet.greenlet):
    """A greenlet that offers rawlink and records what it is given."""

    def __init__(self, run):
        super().__init__(run)
        self.linked = []

    def rawlink(self, callback):
        self.linked.append(callback)


class NoneRawlink(greenlet.greenlet):
    rawlink = None


class MissingRawlink(greenlet.greenlet):
    @property
    def rawlink(self):
        raise AttributeError("rawlink")


def _links_of(obj, glet):
    """The objects that tie ``glet`` and the registry of ``obj`` together."""
    registry = registry_of(obj)
    wrgreenlet, _ = entry_parts(registry_dicts(obj)[id(glet)])
    wrlocal = glet.__dict__[registry_key(registry)]
    return registry, wrgreenlet, wrlocal


# A plain greenlet: test_the_object_graph.
@pytest.mark.parametrize("cls", [NoneRawlink, MissingRawlink])
def test_greenlet_without_rawlink_gets_weakref_callback(cls):
    obj = local()
    glet, _ = park(lambda: obj.__dict__, cls=cls)
    registry, wrgreenlet, wrlocal = _links_of(obj, glet)

    greenlet_deleted = wrgreenlet.__callback__
    assert type(greenlet_deleted) is _local._greenlet_deleted
    idt, wrdicts = gc.get_referents(greenlet_deleted)
    assert idt == id(glet)
    assert wrdicts() is registry_dicts(obj)

    assert wrlocal() is registry
    local_deleted = wrlocal.__callback__
    assert type(local_deleted) is _local._local_deleted
    assert gc.get_referents(local_deleted) == [wrgreenlet, greenlet_deleted]
    glet.switch()


@pytest.mark.parametrize("cls", [Greenlet, RecordingLinks])
def test_greenlet_with_rawlink_is_linked_once_and_weakref_has_no_callback(cls):
    obj = local()
    glet, _ = park(lambda: obj.__dict__, cls=cls)
    registry, wrgreenlet, wrlocal = _links_of(obj, glet)

    assert wrgreenlet() is glet
    assert wrgreenlet.__callback__ is None
    linked = glet._links if cls is Greenlet else glet.linked
    assert len(linked) == 1
    greenlet_deleted = linked[0]
    assert type(greenlet_deleted) is _local._greenlet_deleted
    assert traversed_fields(greenlet_deleted)["idt"] == id(glet)
    assert gc.get_referents(wrlocal.__callback__) == [wrgreenlet, greenlet_deleted]
    glet.switch()


def test_rawlink_greenlet_linked_again_only_for_a_new_entry():
    obj = local()

    def body():
        obj.a = 1
        obj.b = obj.a
        return greenlet.getcurrent().linked[:]

    glet, linked = park(body, cls=RecordingLinks)
    assert len(linked) == 1
    glet.switch()


# ---- _localimpl and _localimpl_dict_entry constructors --------------------


def test_localimpl_constructor_registers_current_greenlet():
    marker_type = type("T", (), {})

    def body():
        glet = greenlet.getcurrent()
        registry = _local._localimpl((), {}, marker_type, 7)
        parts = registry_parts(registry)
        assert parts["localtypeid"] == (marker_type, 7)
        assert list(parts["dicts"]) == [id(glet)]
        assert entry_parts(parts["dicts"][id(glet)])[1] == {}
        key = registry_key(registry)
        assert registry_keys(glet) == [key]
        del registry, parts
        # The registry's death takes its key out of the greenlet again.
        assert registry_keys(glet) == []
        return True

    assert run_in_greenlet(body)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _local._localimpl(args=(), kwargs={}, local_type=int, id_local=7),
        lambda: _local._localimpl((), {}, int, id_local=7),
        lambda: _local._localimpl(None, None, int, 7),
    ],
    ids=["keywords", "mixed", "none-arguments"],
)
def test_localimpl_accepts_keywords_and_none(call):
    registry = call()
    parts = registry_parts(registry)
    assert parts["localtypeid"] == (int, 7)
    assert parts["localargs"] in ((), None)
    assert parts["localkwargs"] in ({}, None)


class TupleSub(tuple):
    pass


class DictSub(dict):
    pass


# (type, args, kwargs, message)
CONSTRUCTOR_ERRORS = [
    (_local._localimpl, (), {}, "__init__() takes exactly 4 positional arguments (0 given)"),
    (_local._localimpl, ((), {}, int), {}, "__init__() takes exactly 4 positional arguments (3 given)"),
    (_local._localimpl, ((), {}, int, 7, 8), {}, "__init__() takes exactly 4 positional arguments (5 given)"),
    (_local._localimpl, ((), {}, int, 7), {"args": ()},
     "__init__() got multiple values for keyword argument 'args'"),
    (_local._localimpl, ((), {}, int, 7), {"bogus": 1}, "__init__() got an unexpected keyword argument 'bogus'"),
    (_local._localimpl, ([], {}, int, 7), {}, "Expected tuple, got list"),
    (_local._localimpl, (TupleSub(), {}, int, 7), {}, "Expected tuple, got TupleSub"),
    (_local._localimpl, ((), [], int, 7), {}, "Expected dict, got list"),
    (_local._localimpl, ((), DictSub(), int, 7), {}, "Expected dict, got DictSub"),
    (_local._localimpl_dict_entry, (), {}, "__init__() takes exactly 2 positional arguments (0 given)"),
    (_local._localimpl_dict_entry, (1,), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    (_local._localimpl_dict_entry, (1, {}, 3), {}, "__init__() takes exactly 2 positional arguments (3 given)"),
    (_local._localimpl_dict_entry, (1,), {"wrgreenlet": 2},
     "__init__() got multiple values for keyword argument 'wrgreenlet'"),
    (_local._localimpl_dict_entry, (1, []), {}, "Expected dict, got list"),
    (_local._localimpl_dict_entry, (1, DictSub()), {}, "Expected dict, got DictSub"),
]


@pytest.mark.parametrize("cls, args, kwargs, message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(cls, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert info.value.args == (message,)
    assert f"tarnix._local.{cls.__name__}.__init__" in tb_names(info.value)


def test_localimpl_non_string_keyword_is_refused():
    with pytest.raises(TypeError, match=r"^__init__\(\) keywords must be strings$"):
        _local._localimpl(**{"args": (), "kwargs": {}, "local_type": int, "id_local": 7, 1: 2})


def test_failed_localimpl_init_keeps_earlier_fields_and_registers_nothing():
    def body():
        glet = greenlet.getcurrent()
        registry = _local._localimpl.__new__(_local._localimpl)
        assert registry_parts(registry) == dict.fromkeys(REGISTRY_FIELDS)
        with pytest.raises(TypeError, match="^Expected dict, got list$"):
            registry.__init__(("a",), [], int, 7)
        parts = registry_parts(registry)
        assert type(parts["dicts"]) is _local._wrefdict and parts["dicts"] == {}
        assert parts["localargs"] == ("a",)
        assert parts["localkwargs"] is None and parts["localtypeid"] is None
        assert registry_keys(glet) == []
        return True

    assert run_in_greenlet(body)


def test_entry_constructor_stores_fields():
    marker = object()
    assert entry_parts(_local._localimpl_dict_entry(marker, {"a": 1})) == (marker, {"a": 1})
    assert entry_parts(_local._localimpl_dict_entry(wrgreenlet=1, localdict=None)) == (1, None)
    assert entry_parts(_local._localimpl_dict_entry.__new__(_local._localimpl_dict_entry)) == (None, None)


def test_entry_with_bad_localdict_keeps_new_wrgreenlet():
    entry = _local._localimpl_dict_entry("old", {})
    with pytest.raises(TypeError, match="^Expected dict, got int$"):
        entry.__init__("new", 5)
    assert entry_parts(entry) == ("new", {})


@pytest.mark.parametrize(
    "cls, slots, doc",
    [
        (
            _local._localimpl,
            ("key", "dicts", "localargs", "localkwargs", "localtypeid", "__weakref__"),
            "_localimpl(args, kwargs, local_type, id_local)\nA class managing thread-local dicts",
        ),
        (
            _local._localimpl_dict_entry,
            ("wrgreenlet", "localdict"),
            "_localimpl_dict_entry(wrgreenlet, localdict)\n\n"
            "    The object that goes in the ``dicts`` of ``_localimpl``\n"
            "    object for each thread.\n    ",
        ),
    ],
)
def test_record_types(cls, slots, doc):
    assert cls.__slots__ == slots
    assert cls.__doc__ == doc
    assert cls.__module__ == "tarnix._local"
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})
    instance = cls.__new__(cls)
    for name in slots:
        if name != "__weakref__":
            with pytest.raises(AttributeError):
                getattr(instance, name)


def test_registry_is_weakly_referenceable_and_entry_is_not():
    registry = _local._localimpl((), {}, int, 7)
    assert weakref.ref(registry)() is registry
    with pytest.raises(TypeError):
        weakref.ref(_local._localimpl_dict_entry(1, {}))


# ---- re-creating a greenlet's entry ----------------------------------------


def test_lost_entry_is_recreated_with_fresh_dict_and_link():
    calls = []

    class Counted(local):
        def __init__(self):
            calls.append(greenlet.getcurrent())
            self.started = len(calls)

    obj = Counted()

    def body():
        glet = greenlet.getcurrent()
        obj.x = 1
        key = registry_key(registry_of(obj))
        first_link = glet.__dict__[key]
        first_dict = obj.__dict__
        del registry_dicts(obj)[id(glet)]

        assert not hasattr(obj, "x")
        assert obj.started == 3
        assert obj.__dict__ is not first_dict
        assert first_dict == {"started": 2, "x": 1}
        assert registry_keys(glet) == [key]
        assert glet.__dict__[key] is not first_link
        assert glet.__dict__[key]() is registry_of(obj)
        return glet

    glet = run_in_greenlet(body)
    assert calls == [greenlet.getcurrent(), glet, glet]


# ---- hostile greenlets -----------------------------------------------------


class FailingRawlink(greenlet.greenlet):
    def rawlink(self, callback):
        raise ValueError("no link")


class RaisingRawlinkLookup(greenlet.greenlet):
    @property
    def rawlink(self):
        raise KeyError("lookup")


class UncallableRawlink(greenlet.greenlet):
    rawlink = 5


class ReadOnlyDict(RecordingLinks):
    @property
    def __dict__(self):
        return types.MappingProxyType({})


@pytest.mark.parametrize(
    "cls, error, message",
    [
        (FailingRawlink, ValueError, "no link"),
        (RaisingRawlinkLookup, KeyError, "'lookup'"),
        (UncallableRawlink, TypeError, "'int' object is not callable"),
        (ReadOnlyDict, TypeError, "'mappingproxy' object does not support item assignment"),
    ],
)
@pytest.mark.parametrize("when", ["first access", "construction"])
def test_failing_greenlet_side_step_propagates(cls, error, message, when):
    obj = local()
    action = (lambda: obj.x) if when == "first access" else local
    with pytest.raises(error) as info:
        cls(action).switch()
    assert str(info.value) == message
    names = tb_names(info.value)
    assert "tarnix._local._localimpl_create_dict" in names
    if when == "first access":
        assert names.index("tarnix._local.local.__getattribute__") < names.index("tarnix._local._local_get_dict")
        assert names.index("tarnix._local._local_get_dict") < names.index("tarnix._local._localimpl_create_dict")
    else:
        assert names.index("tarnix._local.local.__cinit__") < names.index("tarnix._local._localimpl.__init__")
        assert names.index("tarnix._local._localimpl.__init__") < names.index("tarnix._local._localimpl_create_dict")


def test_failed_creation_leaves_rawlink_registration_in_place():
    obj = local()

    def body():
        with pytest.raises(TypeError):
            obj.x
        return greenlet.getcurrent().linked[:]

    linked = ReadOnlyDict(body).switch()
    assert len(linked) == 1 and type(linked[0]) is _local._greenlet_deleted


def test_rawlink_that_switches_greenlets_midway():
    obj = local()
    obj.x = "main"

    class Switching(greenlet.greenlet):
        def rawlink(self, callback):
            # The parent runs while this greenlet's dictionary is half built.
            self.parent.switch("inside rawlink")

    def body():
        obj.x = "child"
        return obj.x

    glet = Switching(body)
    assert glet.switch() == "inside rawlink"
    assert obj.x == "main"
    obj.x = "main again"
    assert glet.switch() == "child"
    assert obj.x == "main again"
    assert entry_parts(registry_dicts(obj)[id(glet)])[1] == {"x": "child"}


# ---- the builtins the links are made with ----------------------------------


def test_ids_come_from_the_id_builtin_found_at_import(fresh_python):
    out = fresh_python(with_readers(
        """
        import builtins
        real_id = builtins.id
        asked = set()

        def shifted_id(obj):
            asked.add(type(obj).__name__)
            return real_id(obj) + 1

        builtins.id = shifted_id
        import greenlet
        from tarnix._local import local
        # A later change of the builtin does not reach the module.
        builtins.id = real_id

        obj = local()
        registry = registry_of(obj)
        parts = registry_parts(registry)
        dicts, localtypeid = parts["dicts"], parts["localtypeid"]
        main = greenlet.getcurrent()
        assert list(dicts) == [real_id(main) + 1], dicts
        assert localtypeid == (local, real_id(obj) + 1), localtypeid
        assert list(main.__dict__) == ["_tarnix_local_localimpl_%d" % (real_id(registry) + 1)]

        def body():
            obj.x = "child"
            return obj.x, sorted(dicts) == sorted([real_id(main) + 1, real_id(greenlet.getcurrent()) + 1])

        assert greenlet.greenlet(body).switch() == ("child", True)
        obj.x = "main"
        assert obj.x == "main"
        print(",".join(sorted(asked)))
        """
    ))
    assert out.strip() == "_localimpl,greenlet,local"


def test_weak_references_come_from_weakref_ref_found_at_import(fresh_python):
    fresh_python(with_readers(
        """
        import weakref
        real_ref = weakref.ref

        class Ref(real_ref):
            __slots__ = ()

        weakref.ref = Ref
        import greenlet
        from tarnix._local import local
        weakref.ref = real_ref

        obj = local()
        registry = registry_of(obj)
        dicts = registry_dicts(obj)

        def body():
            obj.x = 1
            return greenlet.getcurrent()

        child = greenlet.greenlet(body)
        child.switch()
        for glet in (greenlet.getcurrent(), child):
            entry = dicts[id(glet)]
            wrgreenlet = entry_parts(entry)[0]
            assert type(wrgreenlet) is Ref and wrgreenlet() is glet
            link = glet.__dict__["_tarnix_local_localimpl_%d" % id(registry)]
            assert type(link) is Ref and link() is registry
            greenlet_deleted = wrgreenlet.__callback__
            assert type(traversed_fields(greenlet_deleted)["wrdicts"]) is Ref
        # The links still do their work when either side dies.
        child_id = id(child)
        del child, glet
        assert child_id not in dicts
        del obj, registry, dicts
        assert list(greenlet.getcurrent().__dict__) == []
        """
    ))


@pytest.mark.parametrize("cls", [greenlet.greenlet, Greenlet])
@pytest.mark.parametrize("first_to_die", ["greenlet", "local"])
def test_creating_an_existing_entry_again_replaces_entry_and_link(capi_client, unraisables, cls, first_to_die):
    obj = local()

    def body():
        obj.x = "first"
        glet = greenlet.getcurrent()
        registry = registry_of(obj)
        key = registry_key(registry)
        first_link = glet.__dict__[key]
        made = capi_client.create_dict(registry, glet, id(glet))
        assert made == {} and obj.__dict__ is made
        assert registry_keys(glet) == [key]
        assert glet.__dict__[key] is not first_link and glet.__dict__[key]() is registry
        obj.x = "second"
        return weakref.ref(registry)

    glet, wrregistry = park(body, cls=cls)
    key = registry_key(wrregistry())
    if first_to_die == "local":
        del obj
        assert wrregistry() is None
        assert key not in glet.__dict__
        glet.switch()
    else:
        glet_id = id(glet)
        glet.switch()
        del glet
        assert glet_id not in registry_dicts(obj)
        assert obj.__dict__ == {}
    assert unraisables.reports == []


def _dict_made_empty(glet):
    glet.__dict__


def _dict_emptied(glet):
    glet.rawlink = print
    del glet.rawlink


def _dict_holding_another_name(glet):
    glet.other = 1


@pytest.mark.parametrize("prepare", [_dict_made_empty, _dict_emptied, _dict_holding_another_name],
                         ids=["made empty", "emptied", "another name"])
def test_a_greenlet_dict_without_rawlink_links_through_a_weak_reference(prepare):
    # Some CPython versions make a greenlet with an empty __dict__, others
    # make it on demand: whatever it holds but rawlink, the greenlet's end
    # is heard through the weak reference's callback.
    obj = local()
    glet = greenlet.greenlet(lambda: (obj.__dict__, greenlet.getcurrent().parent.switch()))
    prepare(glet)
    glet.switch()
    wrgreenlet, _ = entry_parts(registry_dicts(obj)[id(glet)])
    assert type(wrgreenlet.__callback__).__name__ == "_greenlet_deleted"
    glet_id = id(glet)
    glet.switch()
    del glet
    assert glet_id not in registry_dicts(obj)


def test_a_greenlet_dict_holding_rawlink_alone_links_through_it():
    obj = local()
    calls = []
    glet = greenlet.greenlet(lambda: (obj.__dict__, greenlet.getcurrent().parent.switch()))
    glet.rawlink = calls.append
    assert list(glet.__dict__) == ["rawlink"]
    glet.switch()
    wrgreenlet, _ = entry_parts(registry_dicts(obj)[id(glet)])
    assert wrgreenlet.__callback__ is None
    assert [type(callback).__name__ for callback in calls] == ["_greenlet_deleted"]
    glet.switch()
