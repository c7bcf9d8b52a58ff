"""all_local_dicts_for_greenlet: the debug listing of one greenlet's values."""

import subprocess
import sys

import greenlet
import pytest

from tarnix._local import all_local_dicts_for_greenlet as listing
from tarnix._local import local

from conftest import KEY_PREFIX, SOURCE, native_entries, registry_dicts, run_in_greenlet, with_readers


class Sub(local):
    pass


def in_fresh_greenlet(body):
    return run_in_greenlet(lambda: body(greenlet.getcurrent()))


def test_greenlet_that_used_nothing_lists_nothing():
    assert in_fresh_greenlet(listing) == []


def test_pairs_in_first_use_order_with_live_dictionaries():
    a, b = local(), Sub()

    def body(current):
        b.x = 1
        a.y = 2
        found = listing(current)
        assert [pair[0] for pair in found] == [(Sub, id(b)), (local, id(a))]
        assert found[0][1] is b.__dict__
        found[1][1]["z"] = 3  # a change through the listing is a change of the attribute
        return a.z

    assert in_fresh_greenlet(body) == 3


def test_type_and_id_are_those_recorded_at_creation():
    obj = Sub()
    ((typeid, values),) = [pair for pair in listing(greenlet.getcurrent()) if pair[0][1] == id(obj)]
    assert typeid == (Sub, id(obj)) and values == {}


def test_foreign_keys_dead_registries_and_missing_entries_contribute_nothing():
    keep, dropped = local(), local()

    def body(current):
        keep.a = dropped.b = 1
        current.__dict__["unrelated"] = object()
        current.__dict__[KEY_PREFIX + "0"] = lambda: None  # a registry that died
        return listing(current)

    found = in_fresh_greenlet(body)
    assert [pair[0] for pair in found] == [(local, id(keep)), (local, id(dropped))]

    # A greenlet whose entry was removed from a registry still holding its key.
    def drop_entry(current):
        keep.a = 1
        del registry_dicts(keep)[id(current)]
        return listing(current)

    assert in_fresh_greenlet(drop_entry) == []


@pytest.mark.parametrize(
    "plant, error, message",
    [
        (lambda d: d.__setitem__(1, None), TypeError, "Expected str, got int"),
        (lambda d: d.__setitem__(None, None), AttributeError, "'NoneType' object has no attribute 'startswith'"),
        (lambda d: d.__setitem__(KEY_PREFIX + "x", lambda: 5), TypeError,
         "Cannot convert int to tarnix._local._localimpl"),
        (lambda d: d.__setitem__(KEY_PREFIX + "x", 5), TypeError, "'int' object is not callable"),
    ],
    ids=["int key", "None key", "not a registry", "not callable"],
)
def test_strange_contents_of_the_greenlets_dict(plant, error, message):
    def body(current):
        plant(current.__dict__)
        with pytest.raises(error, match=message) as info:
            listing(current)
        return native_entries(info.value)

    assert in_fresh_greenlet(body) == [("tarnix._local.all_local_dicts_for_greenlet", SOURCE)]


def test_entry_of_the_wrong_type():
    obj = local()

    def body(current):
        obj.a = 1
        registry_dicts(obj)[id(current)] = "entry"
        with pytest.raises(TypeError, match="Cannot convert str to tarnix._local._localimpl_dict_entry"):
            listing(current)
        return True

    assert in_fresh_greenlet(body)


def test_size_change_during_the_listing():
    obj = local()

    class Changer:
        def __init__(self, target):
            self.target = target

        def __call__(self):
            self.target.__dict__["added"] = 1
            return None

    def body(current):
        obj.a = 1
        current.__dict__[KEY_PREFIX + "z"] = Changer(current)
        current.__dict__["later"] = 2
        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            listing(current)
        return True

    assert in_fresh_greenlet(body)


ASSERTION_PROGRAM = with_readers("""
import greenlet
from tarnix._local import local, all_local_dicts_for_greenlet
obj = local()
def body():
    obj.a = 1
    me = greenlet.getcurrent()
    dicts = registry_dicts(obj)
    # Point this greenlet's entry at the main greenlet's weak reference.
    dicts[id(me)] = dicts[id(greenlet.getcurrent().parent)]
    try:
        print(len(all_local_dicts_for_greenlet(me)))
    except AssertionError as exc:
        print("AssertionError", exc.args)
greenlet.greenlet(body).switch()
""")


@pytest.mark.parametrize("flags, expected", [([], "AssertionError ()"), (["-O"], "1")])
def test_entry_of_another_greenlet_is_an_assertion(flags, expected):
    result = subprocess.run([sys.executable, *flags, "-c", ASSERTION_PROGRAM], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected
