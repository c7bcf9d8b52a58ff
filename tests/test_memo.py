"""The registry's memo of its last lookup: on, and never stale.

A greenlet that uses an object again, with nothing changed in between, is
answered without a lookup in the registry's ``dicts``. A key planted in
``dicts`` with the same hash as a greenlet's id sits first on that id's
probe path, so every lookup for the greenlet compares with it: counting
the comparisons shows whether the lookup ran.

Two more ways for a memo to go stale are tested where their behaviour is:
a greenlet dying and a new one taking its address (test_lifetimes), and an
entry deleted and re-created (test_registry).
"""

import copy

import greenlet
import pytest

from tarnix._local import local

from conftest import entry_parts, registry_dicts, registry_of


class Collider:
    """A key that shares a greenlet id's hash and counts the lookups that reach it."""

    def __init__(self, greenlet_id):
        self.hash = hash(greenlet_id)
        self.compared = 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.compared += 1
        return False


@pytest.fixture
def planted():
    """Plants a collider for a greenlet's id in an object's registry, and takes it out again."""
    plants = []

    def plant(obj, glet):
        collider = Collider(id(glet))
        registry_dicts(obj)[collider] = None
        plants.append((obj, collider))
        return collider

    yield plant
    for obj, collider in plants:
        del registry_dicts(obj)[collider]


@pytest.mark.parametrize("cls", [local, type("Sub", (local,), {"default": 1})], ids=["local", "subclass"])
def test_repeated_use_in_one_greenlet_skips_the_lookup(planted, cls):
    obj = cls()

    def body():
        obj.x = 1  # creates this greenlet's entry
        obj.x  # a lookup that finds it: the memo now holds it
        start = collider.compared
        for _ in range(20):
            obj.x
            obj.x = 2
            obj.__dict__
            del obj.x
            obj.x = 1
        during = collider.compared - start
        greenlet.getcurrent().parent.switch(during)
        obj.x
        return collider.compared - start - during

    glet = greenlet.greenlet(body)
    collider = planted(obj, glet)
    assert glet.switch() == 0
    # Another greenlet's use moves the memo away, so the next use in this
    # one runs the lookup again, which the collider sees: it does observe
    # lookups. (CPython 3.12 may compare twice in one lookup.)
    obj.y = 1
    assert glet.switch() >= 1


def test_copy_replacing_the_entry_is_seen():
    class Noting(local):
        init_dicts = []

        def __init__(self):
            self.made_in_init = True
            # Found by a lookup: the memo of the new object holds this
            # dictionary when the copy replaces the entry.
            type(self).init_dicts.append(self.__dict__)

    obj = Noting()
    obj.value = ["shared"]
    twin = copy.copy(obj)
    assert twin.__dict__ is not Noting.init_dicts[-1]
    assert twin.__dict__ == {"made_in_init": True, "value": ["shared"]}
    assert twin.value is obj.value


def test_entry_recreated_in_place_is_seen(capi_client):
    obj = local()
    obj.x = 1
    old = obj.__dict__  # found by a lookup: the memo holds it
    current = greenlet.getcurrent()
    entry = registry_dicts(obj)[id(current)]
    new = capi_client.create_dict(registry_of(obj), current, id(current))
    assert registry_dicts(obj)[id(current)] is not entry
    assert entry_parts(registry_dicts(obj)[id(current)])[1] is new
    assert obj.__dict__ is new and new == {} and old == {"x": 1}
    assert not hasattr(obj, "x")
