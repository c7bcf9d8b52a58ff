"""The callbacks that undo the links between greenlets and registries."""

import gc
import sys
import traceback
import weakref

import greenlet
import pytest

import tarnix._local as mod
from tarnix.greenlet import Greenlet

from conftest import KEY_PREFIX, SOURCE, native_entries

KEY = KEY_PREFIX + "1234"


def dead_ref():
    """A weak reference whose object is gone."""
    obj = mod._wrefdict()
    ref = weakref.ref(obj)
    del obj
    assert ref() is None
    return ref


class FakeGreenlet:
    """A greenlet stand-in that records what is asked of it."""

    def __init__(self, *keys):
        self.calls = []
        self.__dict__.update(dict.fromkeys(keys, "registry ref"))

    def unlink(self, callback):
        # Recorded with whether the key was still present at that moment.
        self.calls.append(("unlink", callback, KEY in self.__dict__))


# ---- construction -----------------------------------------------------------

GD_INIT = "tarnix._local._greenlet_deleted.__init__"
LD_INIT = "tarnix._local._local_deleted.__init__"
GD_CALL = "tarnix._local._greenlet_deleted.__call__"
LD_CALL = "tarnix._local._local_deleted.__call__"

# (callable, args, kwargs, message, traceback entry)
BAD_CONSTRUCTION = [
    (mod._greenlet_deleted, (), {}, "__init__() takes exactly 2 positional arguments (0 given)", GD_INIT),
    (mod._greenlet_deleted, (1,), {}, "__init__() takes exactly 2 positional arguments (1 given)", GD_INIT),
    (mod._greenlet_deleted, (1, 2, 3), {}, "__init__() takes exactly 2 positional arguments (3 given)", GD_INIT),
    (mod._greenlet_deleted, (1,), {"idt": 1}, "__init__() got multiple values for keyword argument 'idt'", GD_INIT),
    (mod._greenlet_deleted, (1, 2), {"x": 3}, "__init__() got an unexpected keyword argument 'x'", GD_INIT),
    (mod._greenlet_deleted, (1, 2), {1: 2}, "__init__() keywords must be strings", GD_INIT),
    (mod._greenlet_deleted, (), {"idt": 1}, "__init__() takes exactly 2 positional arguments (0 given)", GD_INIT),
    (mod._local_deleted, (), {}, "__init__() takes exactly 3 positional arguments (0 given)", LD_INIT),
    (mod._local_deleted, ("k", None), {}, "__init__() takes exactly 3 positional arguments (2 given)", LD_INIT),
    (mod._local_deleted, ("k", None, None, None), {},
     "__init__() takes exactly 3 positional arguments (4 given)", LD_INIT),
    (mod._local_deleted, ("k", None), {"wrthread": None},
     "__init__() got multiple values for keyword argument 'wrthread'", LD_INIT),
    (mod._local_deleted, ("k", None, None), {"thread": None},
     "__init__() got an unexpected keyword argument 'thread'", LD_INIT),
    (mod._local_deleted, ("k", None, None), {1: 2}, "__init__() keywords must be strings", LD_INIT),
    (mod._local_deleted, (1, None, None), {}, "Expected str, got int", LD_INIT),
    (mod._local_deleted, (b"k", None, None), {}, "Expected str, got bytes", LD_INIT),
    (mod._local_deleted, ("k", None, 1), {}, "Cannot convert int to tarnix._local._greenlet_deleted", LD_INIT),
    (mod._local_deleted, ("k", None, mod._local_deleted(None, None, None)), {},
     "Cannot convert tarnix._local._local_deleted to tarnix._local._greenlet_deleted", LD_INIT),
]


@pytest.mark.parametrize("cls, args, kwargs, message, entry", BAD_CONSTRUCTION)
def test_constructor_refusals(cls, args, kwargs, message, entry):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info.value) == [(entry, SOURCE)]


def test_key_must_be_exactly_str():
    class Name(str):
        pass

    with pytest.raises(TypeError) as info:
        mod._local_deleted(Name("k"), None, None)
    assert str(info.value) == "Expected str, got Name"


@pytest.mark.parametrize("kwargs", [
    {"idt": 7, "wrdicts": None},
    {"wrdicts": None, "idt": 7},
], ids=["in order", "reversed"])
def test_greenlet_deleted_keywords_fill_their_parameters(kwargs):
    dicts = mod._wrefdict({7: "entry", 8: "other"})
    kwargs = dict(kwargs, wrdicts=weakref.ref(dicts))
    assert mod._greenlet_deleted(**kwargs)(None) is None
    assert dicts == {8: "other"}


def test_local_deleted_keywords_fill_their_parameters():
    target = FakeGreenlet(KEY)
    callback = mod._greenlet_deleted(1, dead_ref())
    deleted = mod._local_deleted(greenlet_deleted=callback, key=KEY, wrthread=weakref.ref(target))
    deleted(None)
    assert target.calls == [("unlink", callback, True)]
    assert KEY not in target.__dict__


def test_local_deleted_stores_key_and_thread_before_converting_callback():
    first, second = FakeGreenlet(KEY, "other"), FakeGreenlet(KEY, "other")
    kept = mod._greenlet_deleted(1, dead_ref())
    deleted = mod._local_deleted(KEY, weakref.ref(first), kept)
    with pytest.raises(TypeError):
        deleted.__init__("other", weakref.ref(second), 1)
    # The failed call replaced key and wrthread but not greenlet_deleted.
    deleted(None)
    assert first.calls == [] and set(first.__dict__) == {"calls", KEY, "other"}
    assert second.calls == [("unlink", kept, True)]
    assert set(second.__dict__) == {"calls", KEY}


def test_local_deleted_bad_key_stores_nothing():
    first, second = FakeGreenlet(KEY), FakeGreenlet(KEY)
    kept = mod._greenlet_deleted(1, dead_ref())
    deleted = mod._local_deleted(KEY, weakref.ref(first), kept)
    with pytest.raises(TypeError):
        deleted.__init__(1, weakref.ref(second), None)
    deleted(None)
    assert first.calls == [("unlink", kept, True)] and KEY not in first.__dict__
    assert second.calls == [] and KEY in second.__dict__


@pytest.mark.parametrize("cls", [mod._greenlet_deleted, mod._local_deleted], ids=lambda cls: cls.__name__)
def test_uninitialised_fields_are_none(cls):
    # Without __init__ the weak reference field is None, which cannot be called.
    with pytest.raises(TypeError) as info:
        cls.__new__(cls)(None)
    assert str(info.value) == "'NoneType' object is not callable"


def test_greenlet_deleted_init_again_replaces_fields():
    old, new = mod._wrefdict({1: "a"}), mod._wrefdict({2: "b"})
    callback = mod._greenlet_deleted(1, weakref.ref(old))
    callback.__init__(2, weakref.ref(new))
    callback(None)
    assert old == {1: "a"} and new == {}


# ---- _greenlet_deleted.__call__ --------------------------------------------

class RecordingDict(dict):
    """Records the pops made on it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.pops = []

    def pop(self, *args):
        self.pops.append(args)
        return super().pop(*args)


@pytest.mark.parametrize("contents, after", [
    ({}, {}),
    ({"other": 1}, {"other": 1}),
    ({"idt": 1}, {}),
    ({"idt": 1, "other": 2}, {"other": 2}),
], ids=["empty", "missing key", "only entry", "one of two"])
def test_greenlet_deleted_removes_exactly_its_entry(contents, after):
    dicts = RecordingDict(contents)
    assert mod._greenlet_deleted("idt", weakref.ref(dicts))(None) is None
    assert dicts == after
    # An empty dicts is not even asked; otherwise pop gets the default None.
    assert dicts.pops == ([] if not contents else [("idt", None)])


class KeyErrorOnCompare:
    """A key of int 5's hash whose comparison raises KeyError, as a missing key would."""

    def __hash__(self):
        return 5

    def __eq__(self, other):
        raise KeyError("compared")


@pytest.mark.parametrize("contents, idt", [
    ({}, "idt"),
    ({"other": 1}, "idt"),
    ({"idt": 1, "other": 2}, "idt"),
    ({}, []),
    ({"other": 1}, []),
    ({5: 1, 6: 2}, 5),
    ({6: 1}, 5),
    ({-1: 1, -2: 2}, -1),
    ({2 ** 70: 1, 2 ** 70 % (2 ** 61 - 1): 2}, 2 ** 70),
    ({KeyErrorOnCompare(): 1}, 5),
], ids=["empty", "missing key", "one of two", "unhashable, empty", "unhashable",
        "int, one of two", "int, missing", "int whose hash is another int's", "int beyond the hash modulus",
        "a key's comparison raises KeyError"])
def test_greenlet_deleted_pops_a_wrefdict_as_its_pop_method_would(contents, idt):
    # The registry's own dicts is popped directly; a dict subclass through
    # its pop. Both must end alike.
    def run(dicts):
        try:
            mod._greenlet_deleted(idt, weakref.ref(dicts))(None)
        except Exception as exc:  # compared below
            return type(exc), exc.args, dict(dicts)
        return None, (), dict(dicts)

    assert run(mod._wrefdict(contents)) == run(RecordingDict(contents))


def test_greenlet_deleted_pops_the_idt_it_holds_once_wrdicts_has_run():
    # wrdicts may re-initialise the callback: what it holds then is popped.
    dicts = mod._wrefdict({5: "a", 6: "b"})

    def wrdicts():
        callback.__init__(6, lambda: dicts)
        return dicts

    callback = mod._greenlet_deleted(5, wrdicts)
    callback(None)
    assert dicts == {5: "a"}


def test_greenlet_deleted_after_registry_died():
    assert mod._greenlet_deleted("idt", dead_ref())(None) is None


def test_greenlet_deleted_takes_any_wrdicts_callable():
    dicts = {"idt": 1, "other": 2}
    assert mod._greenlet_deleted("idt", lambda: dicts)(_unused=object()) is None
    assert dicts == {"other": 2}


class CountedRef(weakref.ref):
    """A weak reference whose calls are counted: a subclass's own __call__ is what a callback calls."""

    calls = 0

    def __call__(self):
        type(self).calls += 1
        return super().__call__()


def test_callbacks_call_a_weak_reference_subclass_as_it_defines():
    dicts = mod._wrefdict({"idt": 1})
    CountedRef.calls = 0
    assert mod._greenlet_deleted("idt", CountedRef(dicts))(None) is None
    assert dicts == {} and CountedRef.calls == 1
    glet = greenlet.greenlet(lambda: None)
    glet.__dict__[KEY] = "registry ref"
    assert mod._local_deleted(KEY, CountedRef(glet), mod._greenlet_deleted(1, dead_ref()))(None) is None
    assert glet.__dict__ == {} and CountedRef.calls == 2


class FalsyBroken:
    def __bool__(self):
        raise ZeroDivisionError("truth")


class PopBroken(dict):
    def pop(self, *args):
        raise LookupError("pop")


@pytest.mark.parametrize("wrdicts, error, message", [
    (42, TypeError, "'int' object is not callable"),
    (None, TypeError, "'NoneType' object is not callable"),
    (lambda: FalsyBroken(), ZeroDivisionError, "truth"),
    (lambda: PopBroken(idt=1), LookupError, "pop"),
    (lambda: object(), AttributeError, "'object' object has no attribute 'pop'"),
], ids=["not callable", "None", "truth test raises", "pop raises", "no pop"])
def test_greenlet_deleted_errors_propagate(wrdicts, error, message):
    with pytest.raises(error) as info:
        mod._greenlet_deleted("idt", wrdicts)(None)
    assert str(info.value) == message
    assert native_entries(info.value) == [(GD_CALL, SOURCE)]


def test_greenlet_deleted_as_weakref_callback_of_dying_greenlet():
    dicts = mod._wrefdict()
    glet = greenlet.greenlet(lambda: None)
    glet.switch()
    dicts[id(glet)] = "entry"
    dicts["other"] = "kept"
    ref = weakref.ref(glet, mod._greenlet_deleted(id(glet), weakref.ref(dicts)))
    del glet
    gc.collect()
    assert ref() is None
    assert dicts == {"other": "kept"}


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
def test_greenlet_deleted_through_rawlink(fail):
    dicts = mod._wrefdict()

    def run():
        if fail:
            raise KeyError("run")
        return "done"

    glet = Greenlet(run)
    dicts[id(glet)] = "entry"
    dicts["other"] = "kept"
    glet.rawlink(mod._greenlet_deleted(id(glet), weakref.ref(dicts)))
    assert dicts[id(glet)] == "entry"
    if fail:
        with pytest.raises(KeyError):
            glet.switch()
    else:
        assert glet.switch() == "done"
    assert glet.dead
    assert dicts == {"other": "kept"}


# ---- _local_deleted.__call__ ------------------------------------------------

def test_local_deleted_after_greenlet_died():
    callback = mod._greenlet_deleted(1, dead_ref())
    assert mod._local_deleted(KEY, dead_ref(), callback)(None) is None


def test_local_deleted_without_unlink_removes_only_key():
    glet = greenlet.greenlet(lambda: None)
    glet.__dict__.update({KEY: "registry ref", "other": 1})
    deleted = mod._local_deleted(KEY, weakref.ref(glet), mod._greenlet_deleted(id(glet), dead_ref()))
    assert deleted(None) is None
    assert glet.__dict__ == {"other": 1}


def test_a_greenlet_dict_of_a_dict_subclass_is_assigned_through_its_own_methods():
    # Only an exact dict may be stored into directly: a subclass's own
    # __setitem__ and __delitem__ see the registry's key come and go.
    calls = []

    class Watched(dict):
        def __setitem__(self, key, value):
            calls.append(("set", key))
            super().__setitem__(key, value)

        def __delitem__(self, key):
            calls.append(("del", key))
            super().__delitem__(key)

    box = [mod.local()]

    def run():
        greenlet.getcurrent().__dict__ = Watched()
        box[0].x = 1
        return greenlet.getcurrent().parent.switch()

    glet = greenlet.greenlet(run)
    glet.switch()
    (key,) = glet.__dict__
    assert key.startswith(KEY_PREFIX) and calls == [("set", key)]
    box.clear()
    gc.collect()
    assert calls == [("set", key), ("del", key)] and glet.__dict__ == {}
    glet.switch()


def test_local_deleted_with_unlink_then_removes_key():
    target = FakeGreenlet(KEY, "other")
    callback = mod._greenlet_deleted(1, dead_ref())
    assert mod._local_deleted(KEY, weakref.ref(target), callback)(None) is None
    assert target.calls == [("unlink", callback, True)]
    assert set(target.__dict__) == {"calls", "other"}


def test_local_deleted_withdraws_rawlinked_callback():
    dicts = mod._wrefdict()
    glet = Greenlet(lambda: None)
    dicts[id(glet)] = "entry"
    callback = mod._greenlet_deleted(id(glet), weakref.ref(dicts))
    glet.rawlink(callback)
    glet.__dict__[KEY] = "registry ref"
    mod._local_deleted(KEY, weakref.ref(glet), callback)(None)
    assert KEY not in glet.__dict__
    glet.switch()
    # The callback no longer runs when the greenlet ends.
    assert dicts == {id(glet): "entry"}


def test_local_deleted_missing_key_raises_after_unlink():
    target = FakeGreenlet()
    callback = mod._greenlet_deleted(1, dead_ref())
    with pytest.raises(KeyError) as info:
        mod._local_deleted(KEY, weakref.ref(target), callback)(None)
    assert info.value.args == (KEY,)
    assert target.calls == [("unlink", callback, False)]
    assert native_entries(info.value) == [(LD_CALL, SOURCE)]


def test_local_deleted_missing_key_on_plain_greenlet():
    glet = greenlet.greenlet(lambda: None)
    with pytest.raises(KeyError) as info:
        mod._local_deleted(KEY, weakref.ref(glet), None)(None)
    assert info.value.args == (KEY,)


class UnlinkRaises(FakeGreenlet):
    def unlink(self, callback):
        raise RuntimeError("unlink")


class MissingUnlink(AttributeError):
    pass


class UnlinkLookupRaises(FakeGreenlet):
    def __init__(self, error, *keys):
        super().__init__(*keys)
        self.error = error

    def __getattribute__(self, name):
        if name == "unlink":
            raise object.__getattribute__(self, "error")
        return object.__getattribute__(self, name)


def test_local_deleted_unlink_error_keeps_key():
    target = UnlinkRaises(KEY)
    with pytest.raises(RuntimeError, match="unlink") as info:
        mod._local_deleted(KEY, weakref.ref(target), None)(None)
    assert KEY in target.__dict__
    # The entry sits between the caller and the method that raised.
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == [LD_CALL, "unlink"]
    assert native_entries(info.value) == [(LD_CALL, SOURCE)]


@pytest.mark.parametrize("error", [AttributeError("unlink"), MissingUnlink("unlink")], ids=["plain", "subclass"])
def test_local_deleted_unlink_lookup_attribute_error_is_discarded(error):
    target = UnlinkLookupRaises(error, KEY)
    assert mod._local_deleted(KEY, weakref.ref(target), None)(None) is None
    assert KEY not in target.__dict__


def test_local_deleted_unlink_lookup_other_error_ends_call():
    target = UnlinkLookupRaises(LookupError("lookup"), KEY)
    with pytest.raises(LookupError, match="lookup"):
        mod._local_deleted(KEY, weakref.ref(target), None)(None)
    assert KEY in target.__dict__


@pytest.mark.parametrize("wrthread, error", [
    (42, TypeError),
    (None, TypeError),
    (lambda: 42, AttributeError),  # an int has neither unlink nor __dict__
], ids=["not callable", "None", "no __dict__"])
def test_local_deleted_errors_propagate(wrthread, error):
    with pytest.raises(error) as info:
        mod._local_deleted(KEY, wrthread, None)(None)
    assert native_entries(info.value) == [(LD_CALL, SOURCE)]


def test_local_deleted_as_weakref_callback_of_dying_registry():
    glet = greenlet.greenlet(lambda: None)
    registry = mod._wrefdict()
    deleted = mod._local_deleted(KEY, weakref.ref(glet), mod._greenlet_deleted(id(glet), weakref.ref(registry)))
    glet.__dict__[KEY] = weakref.ref(registry, deleted)
    del deleted, registry
    assert KEY not in glet.__dict__


def test_error_in_weakref_callback_is_reported_unraisable(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    target = FakeGreenlet()  # lacks the key
    registry = mod._wrefdict()
    ref = weakref.ref(registry, mod._local_deleted(KEY, weakref.ref(target), None))
    del registry
    assert ref() is None
    assert len(reported) == 1
    assert type(reported[0].exc_value) is KeyError and reported[0].exc_value.args == (KEY,)


# ---- __call__ arguments -------------------------------------------------------

def make_callbacks():
    return [mod._greenlet_deleted(1, dead_ref()), mod._local_deleted(KEY, dead_ref(), None)]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__call__() takes exactly 1 positional argument (0 given)"),
    ((1, 2), {}, "__call__() takes exactly 1 positional argument (2 given)"),
    ((1,), {"_unused": 2}, "__call__() got multiple values for keyword argument '_unused'"),
    ((), {"unused": 2}, "__call__() got an unexpected keyword argument 'unused'"),
    ((), {1: 2}, "__call__() keywords must be strings"),
])
@pytest.mark.parametrize("index, entry", [(0, GD_CALL), (1, LD_CALL)], ids=["_greenlet_deleted", "_local_deleted"])
def test_call_argument_refusals(index, entry, args, kwargs, message):
    callback = make_callbacks()[index]
    with pytest.raises(TypeError) as info:
        callback(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info.value) == [(entry, SOURCE)]


def test_entry_code_is_made_once():
    def entry_code():
        with pytest.raises(TypeError) as info:
            mod._greenlet_deleted()
        tb = info.value.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        return tb.tb_frame.f_code

    first = entry_code()
    assert (first.co_name, first.co_filename) == (GD_INIT, SOURCE)
    assert entry_code() is first


@pytest.mark.parametrize("index", [0, 1], ids=["_greenlet_deleted", "_local_deleted"])
def test_call_accepts_argument_by_keyword(index):
    assert make_callbacks()[index](_unused=1) is None


# ---- the types ----------------------------------------------------------------

CALLBACK_TYPES = [mod._greenlet_deleted, mod._local_deleted]
ALL_TYPES = [mod._wrefdict, *CALLBACK_TYPES]


@pytest.mark.parametrize("cls", ALL_TYPES, ids=lambda cls: cls.__name__)
def test_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("obj", make_callbacks(), ids=["_greenlet_deleted", "_local_deleted"])
def test_callbacks_are_not_weakly_referenceable(obj):
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(obj)


@pytest.mark.parametrize("obj, fields", [
    (mod._greenlet_deleted(1, 2), ("idt", "wrdicts")),
    (mod._local_deleted("k", 2, None), ("key", "wrthread", "greenlet_deleted")),
], ids=["_greenlet_deleted", "_local_deleted"])
def test_fields_are_not_attributes(obj, fields):
    for field in fields:
        assert not hasattr(obj, field), field
        with pytest.raises(AttributeError):
            setattr(obj, field, 1)


@pytest.mark.parametrize("cls, slots", [
    (mod._greenlet_deleted, ("idt", "wrdicts")),
    (mod._local_deleted, ("key", "wrthread", "greenlet_deleted")),
    (mod._localimpl, ("key", "dicts", "localargs", "localkwargs", "localtypeid", "__weakref__")),
    (mod._localimpl_dict_entry, ("wrgreenlet", "localdict")),
], ids=lambda value: getattr(value, "__name__", ""))
def test_slots_tuples(cls, slots):
    assert type(cls.__dict__["__slots__"]) is tuple
    assert cls.__slots__ == slots


def test_local_slots_are_its_fields():
    slots = mod.local.__dict__["__slots__"]
    assert type(slots) is tuple and len(slots) == 7
    assert set(slots) == {
        "_local__impl", "_local_type_get_descriptors", "_local_type_set_or_del_descriptors",
        "_local_type_del_descriptors", "_local_type_set_descriptors", "_local_type_vars", "_local_type",
    }


def test_wrefdict_has_no_slots_of_its_own():
    assert "__slots__" not in mod._wrefdict.__dict__
    assert not hasattr(mod._wrefdict, "__slots__")


@pytest.mark.parametrize("cls, doc", [
    (mod._greenlet_deleted,
     "_greenlet_deleted(idt, wrdicts)\n\n    A weakref callback for when the greenlet\n    is deleted.\n\n"
     "    If the greenlet is a `tarnix.greenlet.Greenlet` and\n"
     "    supplies ``rawlink``, that will be used instead of a\n"
     "    weakref.\n    "),
    (mod._local_deleted, "_local_deleted(key, wrthread, greenlet_deleted)"),
    (mod._wrefdict, "A dict that can be weak referenced"),
], ids=lambda value: getattr(value, "__name__", ""))
def test_docstrings(cls, doc):
    assert cls.__doc__ == doc


@pytest.mark.parametrize("cls", ALL_TYPES, ids=lambda cls: cls.__name__)
def test_type_names(cls):
    assert cls.__module__ == "tarnix._local"
    assert repr(cls) == "<class 'tarnix._local.%s'>" % cls.__name__


# ---- _wrefdict ----------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"a": 1}, {"a": 1}),
    ((), {}, {}),
    (([("x", 1), ("y", 2)],), {}, {"x": 1, "y": 2}),
    (({"x": 1},), {"y": 2}, {"x": 1, "y": 2}),
])
def test_wrefdict_constructs_like_dict(args, kwargs, expected):
    d = mod._wrefdict(*args, **kwargs)
    assert d == expected and type(d) is mod._wrefdict and isinstance(d, dict)
    assert dict(*args, **kwargs) == d


@pytest.mark.parametrize("args", [(1,), ({}, {})])
def test_wrefdict_refuses_what_dict_refuses(args):
    with pytest.raises(TypeError) as ours:
        mod._wrefdict(*args)
    with pytest.raises(TypeError) as builtin:
        dict(*args)
    assert str(ours.value) == str(builtin.value)


def test_wrefdict_behaves_as_dict():
    d = mod._wrefdict(a=1)
    d["b"] = 2
    assert d.pop("a") == 1 and d.pop("missing", None) is None
    assert list(d.items()) == [("b", 2)]
    assert d.copy() == {"b": 2} and type(d.copy()) is dict


def test_wrefdict_weakref_dies_with_it():
    called = []
    d = mod._wrefdict(a=1)
    ref = weakref.ref(d, called.append)
    assert ref() is d
    del d
    assert ref() is None
    assert called == [ref]


def test_wrefdict_in_cycle_is_collected():
    d = mod._wrefdict()
    d["self"] = d
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


class Anchor:
    """Weakly referenceable, so the collection of a cycle can be seen."""


@pytest.mark.parametrize("build", [
    lambda anchor: mod._greenlet_deleted(anchor, None),
    lambda anchor: mod._greenlet_deleted(None, anchor),
    lambda anchor: mod._local_deleted(None, anchor, None),
    lambda anchor: mod._local_deleted(None, None, mod._greenlet_deleted(anchor, None)),
], ids=["idt", "wrdicts", "wrthread", "greenlet_deleted"])
def test_callback_in_cycle_is_collected(build):
    anchor = Anchor()
    anchor.callback = build(anchor)
    ref = weakref.ref(anchor)
    del anchor
    gc.collect()
    assert ref() is None



# ---- each step reads the field it uses when it uses it -----------------------
# Code run by one step may re-initialise the callback; later steps then use
# the new values.

class PopHook(dict):
    """A dicts stand-in that runs ``hook`` when its ``pop`` is looked up."""

    hook = None

    def __getattribute__(self, name):
        if name == "pop" and dict.__getattribute__(self, "hook"):
            dict.__getattribute__(self, "hook")()
        return dict.__getattribute__(self, name)


@pytest.mark.parametrize("stage", ["wrdicts", "pop lookup"])
def test_greenlet_deleted_reads_idt_at_the_pop(stage):
    dicts = PopHook({1: "old", 2: "new"})
    callback = mod._greenlet_deleted(None, None)

    def reinit():
        callback.__init__(2, lambda: dicts)

    def wrdicts():
        if stage == "wrdicts":
            reinit()
        return dicts

    if stage == "pop lookup":
        dicts.hook = reinit
    callback.__init__(1, wrdicts)
    assert callback(None) is None
    assert dict(dicts) == {1: "old"}


class HookedGreenlet(FakeGreenlet):
    """A greenlet stand-in that runs ``hooks[stage]`` at each step asked of it."""

    def __init__(self, *keys):
        super().__init__(*keys)
        self.hooks = {}

    def __getattribute__(self, name):
        hooks = object.__getattribute__(self, "__dict__").get("hooks", {})
        stage = {"unlink": "unlink lookup", "__dict__": "__dict__"}.get(name)
        if stage in hooks:
            hooks.pop(stage)()
        return object.__getattribute__(self, name)

    def unlink(self, callback):
        hook = self.hooks.pop("unlink call", None)
        if hook:
            hook()
        self.calls.append(("unlink", callback))


@pytest.mark.parametrize("stage, unlinked", [
    ("wrthread", "new"),
    ("unlink lookup", "new"),
    ("unlink call", "old"),
    ("__dict__", "old"),
])
def test_local_deleted_reads_each_field_at_its_step(stage, unlinked):
    new_key = KEY + "0"
    target = HookedGreenlet(KEY, new_key)
    old, new = mod._greenlet_deleted(1, dead_ref()), mod._greenlet_deleted(2, dead_ref())
    deleted = mod._local_deleted(None, None, None)

    def reinit():
        deleted.__init__(new_key, weakref.ref(target), new)

    def wrthread():
        if stage == "wrthread":
            reinit()
        return target

    if stage != "wrthread":
        target.hooks[stage] = reinit
    deleted.__init__(KEY, wrthread, old)
    assert deleted(None) is None
    callback = {"old": old, "new": new}[unlinked]
    assert target.calls == [("unlink", callback)]
    assert KEY in target.__dict__ and new_key not in target.__dict__
