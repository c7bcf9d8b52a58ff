"""The current greenlet's dictionary: lazy creation and the per-greenlet __init__."""

import sys

import greenlet
import pytest

from tarnix._local import local

from conftest import (
    entry_parts,
    local_fields,
    park,
    registry_dicts,
    registry_key,
    registry_of,
    run_in_greenlet,
    tb_names,
)


class Recorded(local):
    """Records every run of __init__: the greenlet and the arguments."""

    def __init__(self, *args, **kwargs):
        self.calls.append((greenlet.getcurrent(), args, kwargs))
        self.args = args
        self.kwargs = kwargs
        self.x = "from init"


@pytest.fixture
def recorded():
    calls = []
    cls = type("Recorded", (Recorded,), {"calls": calls})
    return cls, calls


def test_creating_greenlet_runs_init_once(recorded):
    cls, calls = recorded
    obj = cls(1, k=2)
    assert obj.x == "from init"
    obj.x = "changed"
    assert obj.__dict__ == {"args": (1,), "kwargs": {"k": 2}, "x": "changed"}
    assert calls == [(greenlet.getcurrent(), (1,), {"k": 2})]


FIRST_OPERATIONS = {
    "read": lambda obj: obj.x,
    "read-missing": lambda obj: hasattr(obj, "missing"),
    "read-dict": lambda obj: obj.__dict__,
    "read-method": lambda obj: obj.__init__,
    "write": lambda obj: setattr(obj, "x", "written"),
    "delete": lambda obj: delattr(obj, "x"),
}


@pytest.mark.parametrize("operation", sorted(FIRST_OPERATIONS))
def test_other_greenlet_runs_init_first_with_construction_arguments(recorded, operation):
    cls, calls = recorded
    obj = cls(1, "two", three=3)

    def body():
        FIRST_OPERATIONS[operation](obj)
        obj.__dict__, obj.args  # later accesses run nothing more
        return greenlet.getcurrent(), dict(obj.__dict__)

    glet, seen = run_in_greenlet(body)
    assert calls[1:] == [(glet, (1, "two"), {"three": 3})]
    expected = {"args": (1, "two"), "kwargs": {"three": 3}, "x": "from init"}
    if operation == "write":
        expected["x"] = "written"
    elif operation == "delete":
        del expected["x"]
    assert seen == expected
    # The creating greenlet kept its own values.
    assert obj.x == "from init" and len(calls) == 2


def test_init_receives_its_own_keyword_dict(recorded):
    cls, calls = recorded
    obj = cls(k=1)

    def body():
        obj.kwargs["k"] = "mutated"
        return obj.kwargs

    assert run_in_greenlet(body) == {"k": "mutated"}
    assert run_in_greenlet(lambda: obj.kwargs) == {"k": 1}


def test_plain_local_in_other_greenlet_starts_empty():
    obj = local()
    obj.x = 1

    def body():
        assert obj.__dict__ == {}
        assert not hasattr(obj, "x")
        obj.y = 2
        return dict(obj.__dict__)

    assert run_in_greenlet(body) == {"y": 2}
    assert obj.__dict__ == {"x": 1}


def test_dictionaries_are_per_object_and_per_greenlet():
    first, second = local(), local()
    first.v, second.v = "first", "second"

    def body():
        assert first.__dict__ is not second.__dict__
        first.v = "first in child"
        return first.__dict__, second.__dict__

    child_first, child_second = run_in_greenlet(body)
    assert child_first == {"v": "first in child"} and child_second == {}
    assert first.__dict__ == {"v": "first"} and first.__dict__ is not child_first
    assert second.v == "second"


class Failing(local):
    attempts = []

    def __init__(self):
        self.attempts.append(greenlet.getcurrent())
        self.before = "stored"
        if len(self.attempts) > 1:
            raise ValueError("init failed")
        self.after = "never in other greenlets"


@pytest.mark.parametrize(
    "trigger, entry",
    [
        (lambda obj: obj.anything, "tarnix._local.local.__getattribute__"),
        (lambda obj: setattr(obj, "y", 1), "tarnix._local.local.__setattr__"),
        (lambda obj: delattr(obj, "before"), "tarnix._local.local.__delattr__"),
    ],
    ids=["read", "write", "delete"],
)
def test_failing_init_propagates_once_and_leaves_dictionary(trigger, entry):
    Failing.attempts = []
    obj = Failing()

    def body():
        glet = greenlet.getcurrent()
        with pytest.raises(ValueError, match="^init failed$") as info:
            trigger(obj)
        error = info.value
        context = error.__context__
        assert type(context) is KeyError and context.args == (id(glet),)
        assert not error.__suppress_context__
        names = tb_names(error)
        assert names.index(entry) < names.index("tarnix._local._local_get_dict") < names.index("__init__")
        assert "tarnix._local._local_get_dict" in tb_names(context)
        # The next access finds the partly filled dictionary; no second __init__.
        assert obj.__dict__ == {"before": "stored"}
        assert not hasattr(obj, "y")
        obj.before = "again"
        return glet

    glet = run_in_greenlet(body)
    assert Failing.attempts == [greenlet.getcurrent(), glet]
    assert obj.__dict__ == {"before": "stored", "after": "never in other greenlets"}


def test_lazy_init_result_is_ignored():
    class Returning(local):
        def __init__(self):
            self.ran = True
            # Only the creating greenlet's __init__ is run by the type call,
            # which insists on None.
            if greenlet.getcurrent().parent is not None:
                return "ignored"

    obj = Returning()
    assert run_in_greenlet(lambda: obj.ran) is True


def test_exc_info_inside_lazy_init_is_the_lookup_key_error():
    seen = []

    class Watching(local):
        def __init__(self):
            seen.append(sys.exc_info())

    obj = Watching()
    assert seen == [(None, None, None)]

    def outside_handler():
        obj.x = 1
        return greenlet.getcurrent(), sys.exc_info()

    glet, after = run_in_greenlet(outside_handler)
    exc_type, exc_value, _ = seen[1]
    assert exc_type is KeyError and exc_value.args == (id(glet),)
    assert after == (None, None, None)

    def inside_handler():
        try:
            raise LookupError("outer")
        except LookupError as outer:
            obj.x = 1
            assert sys.exc_info()[1] is outer
            return greenlet.getcurrent(), outer

    glet, outer = run_in_greenlet(inside_handler)
    assert seen[2][0] is KeyError and seen[2][1].args == (id(glet),)
    # Raised while the caller handled `outer`: that is the KeyError's context.
    assert seen[2][1].__context__ is outer


def test_lazy_init_inside_generator_leaves_its_exception_state_alone():
    obj = local()

    def generator(touch):
        touch()
        yield
        yield sys.exc_info()[1]

    def probe(touch):
        gen = generator(touch)
        try:
            raise ValueError("handled by the caller only")
        except ValueError:
            next(gen)
        return next(gen)

    def plain_lookup():
        # What the same lookup written in Python does to the generator's state.
        try:
            {}[0]
        except KeyError:
            pass

    assert run_in_greenlet(probe, plain_lookup) is None
    assert run_in_greenlet(probe, lambda: obj.__dict__) is None


def test_init_that_switches_greenlets_midway():
    order = []

    def name():
        return getattr(greenlet.getcurrent(), "name", "main")

    class Switching(local):
        def __init__(self, tag):
            self.tag = tag
            order.append(("start", name()))
            if name() == "first":
                # While this greenlet is inside __init__, the other one
                # touches the object for the first time.
                second.switch()
            self.mine = name()
            order.append(("end", name()))

    obj = Switching("shared")

    def run_first():
        obj.x = 1
        return dict(obj.__dict__)

    def run_second():
        obj.y = 2
        result = dict(obj.__dict__)
        first.switch()
        return result

    first = greenlet.greenlet(run_first)
    first.name = "first"
    second = greenlet.greenlet(run_second, parent=first)
    second.name = "second"
    first_values = first.switch()
    second_values = second.switch()
    assert first_values == {"tag": "shared", "mine": "first", "x": 1}
    assert second_values == {"tag": "shared", "mine": "second", "y": 2}
    assert order == [("start", "main"), ("end", "main"),
                     ("start", "first"), ("start", "second"), ("end", "second"), ("end", "first")]


# ---- broken registries -----------------------------------------------------


class Sub(local):
    pass


def _install_entry(obj, value):
    registry_dicts(obj)[id(greenlet.getcurrent())] = value


@pytest.mark.parametrize("cls", [local, Sub])
@pytest.mark.parametrize(
    "value, error, message",
    [
        (None, (AttributeError, TypeError), None),
        (5, TypeError, "Cannot convert int to tarnix._local._localimpl_dict_entry"),
        ({}, TypeError, "Cannot convert dict to tarnix._local._localimpl_dict_entry"),
    ],
    ids=["none", "int", "dict"],
)
def test_entry_of_wrong_kind_is_an_error(cls, value, error, message):
    obj = cls()
    obj.x = 1
    _install_entry(obj, value)
    for operation in (lambda: obj.x, lambda: setattr(obj, "x", 2), lambda: delattr(obj, "x"), lambda: obj.__dict__):
        with pytest.raises(error) as info:
            operation()
        if message is not None:
            assert info.value.args == (message,)
        assert "tarnix._local._local_get_dict" in tb_names(info.value)
    # Field names and __class__ never need the dictionary.
    assert obj.__class__ is cls


@pytest.mark.parametrize("cls", [local, Sub])
def test_entry_whose_dictionary_is_none_is_an_error(cls):
    obj = cls()
    entry = registry_dicts(obj)[id(greenlet.getcurrent())]
    wrgreenlet, _ = entry_parts(entry)
    entry.__init__(wrgreenlet, None)

    assert obj.__dict__ is None
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        obj.x
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        obj.x = 1
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        del obj.x


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (None, {}, "'NoneType' object is not iterable"),
        ((), None, "argument after ** must be a mapping, not NoneType"),
    ],
)
def test_registry_without_remembered_arguments_fails_lazy_init_once(args, kwargs, message):
    calls = []

    class Counted(local):
        def __init__(self):
            calls.append(1)

    obj = Counted()
    registry = registry_of(obj)
    type(registry).__init__(registry, args, kwargs, Counted, id(obj))

    def body():
        glet = greenlet.getcurrent()
        with pytest.raises(TypeError) as info:
            obj.x = 1
        assert info.value.args == (message,)
        assert type(info.value.__context__) is KeyError
        assert info.value.__context__.args == (id(glet),)
        # The new dictionary stays registered, and __init__ is not tried again.
        obj.x = 2
        return obj.__dict__

    assert run_in_greenlet(body) == {"x": 2}
    assert calls == [1]


def test_registry_rebuilt_under_a_live_object():
    obj = local()
    obj.x = 1
    registry = registry_of(obj)
    type(registry).__init__(registry, (), {}, local, id(obj))
    # A new, empty dictionary was registered for the current greenlet.
    assert obj.__dict__ == {}
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]

    glet, values = park(lambda: (setattr(obj, "y", 2), dict(obj.__dict__))[1])
    assert values == {"y": 2}
    glet.switch()


def test_entry_replaced_by_another_greenlets_entry_is_shared():
    obj = local()
    obj.x = "main"
    main_entry = registry_dicts(obj)[id(greenlet.getcurrent())]

    def body():
        registry_dicts(obj)[id(greenlet.getcurrent())] = main_entry
        obj.y = "child"
        return obj.x

    assert run_in_greenlet(body) == "main"
    assert obj.y == "child"


# A plain local's first use in a greenlet whose linking can run Python code:
# that code runs inside the KeyError handler, as for any other first use.
class _Seen:
    """Records the exception being handled whenever it is called or freed."""

    def __init__(self, seen):
        self.seen = seen

    def __call__(self, *args):
        self.seen.append(sys.exc_info()[1])

    def __del__(self):
        self.seen.append(sys.exc_info()[1])


def _instance_rawlink(glet, registry, seen):
    glet.rawlink = _Seen(seen)


def _dict_subclass(glet, registry, seen):
    class Noting(dict):
        def __setitem__(self, key, value):
            seen.append(sys.exc_info()[1])
            super().__setitem__(key, value)

    glet.__dict__ = Noting()


def _planted_key(glet, registry, seen):
    glet.__dict__[registry_key(registry)] = _Seen(seen)


class _SameHash:
    """A key that hashes as the str ``name``: a search for that name compares
    it, and the comparison notes the exception being handled and may give the
    greenlet a new ``__dict__`` like the one it sits in, freeing the dict
    being searched unless the search holds it."""

    def __init__(self, name, seen, glet=None):
        self.name, self.seen, self.glet = name, seen, glet

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.seen.append(sys.exc_info()[1])
        if self.glet is not None:
            self.glet.__dict__ = _planted_dict(self.name, self.seen, self.glet)
        return False


def _planted_dict(name, seen, glet):
    planted = {"pad%d" % i: i for i in range(20)}
    planted[_SameHash(name, seen, glet)] = 1
    return planted


def _same_hash_as_rawlink(replace):
    def prepare(glet, registry, seen):
        glet.__dict__ = _planted_dict("rawlink", seen, glet if replace else None)

    return prepare


# Each preparation, and whether its code runs exactly once: a planted key is
# compared as often as CPython's own search of the dict compares it, which
# is twice for some hash seeds on 3.12.
@pytest.mark.parametrize(
    "prepare, once",
    [(_instance_rawlink, True), (_dict_subclass, True), (_planted_key, True),
     (_same_hash_as_rawlink(False), False), (_same_hash_as_rawlink(True), False)],
    ids=["rawlink on the instance", "__dict__ of a dict subclass", "registry key planted",
         "key of rawlink's hash", "key of rawlink's hash that replaces __dict__"])
def test_code_run_by_a_plain_locals_first_use_sees_the_key_error(prepare, once):
    obj = local()
    seen = []
    glet = greenlet.greenlet(lambda: obj.__dict__)
    prepare(glet, registry_of(obj), seen)
    assert glet.switch() == {}
    assert len(seen) == 1 if once else seen
    assert all(type(error) is KeyError and error.args == (id(glet),) for error in seen)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {"k": 2}, None),  # object.__init__ ignores them: local overrides only __new__
        (None, {}, "'NoneType' object is not iterable"),
        ((), None, "argument after ** must be a mapping, not NoneType"),
    ],
    ids=["arguments", "no arguments tuple", "no keywords dict"],
)
def test_plain_local_with_remembered_arguments_replaced(args, kwargs, message):
    obj = local()
    registry = registry_of(obj)
    type(registry).__init__(registry, args, kwargs, local, id(obj))

    def body():
        if message is None:
            obj.x = 1
        else:
            with pytest.raises(TypeError) as info:
                obj.x = 1
            assert info.value.args == (message,)
            assert type(info.value.__context__) is KeyError
            assert info.value.__context__.args == (id(greenlet.getcurrent()),)
        obj.x = 2
        return obj.__dict__

    assert run_in_greenlet(body) == {"x": 2}


# A subclass without an __init__ of its own, whose first use in a greenlet
# looks __init__ up in a way that runs Python code or finds something else
# than object's: that runs inside the KeyError handler too.
def _own_getattribute(seen):
    class Watching(local):
        def __getattribute__(self, name):
            if name == "__init__":
                seen.append(sys.exc_info()[1])
            return super().__getattribute__(name)

    return Watching()


def _init_property_in_a_mixin(seen):
    class Mixin:
        @property
        def __init__(self):
            seen.append(sys.exc_info()[1])
            return lambda: None

    class Mixed(Mixin, local):
        pass

    return Mixed()


@pytest.mark.parametrize("make", [_own_getattribute, _init_property_in_a_mixin],
                         ids=["own __getattribute__", "__init__ property in a mixin"])
def test_subclass_whose_init_lookup_runs_code_runs_it_in_the_handler(make):
    seen = []
    obj = make(seen)
    del seen[:]
    assert run_in_greenlet(lambda: obj.__dict__) == {}
    assert len(seen) == 1
    assert type(seen[0]) is KeyError


def test_subclass_whose_snapshot_lost_init_calls_what_the_class_gives():
    class Plain(local):
        pass

    obj = Plain()
    local_fields(obj)["_local_type_get_descriptors"].discard("__init__")

    def body():
        # The class-level lookup gives object.__init__ itself, unbound.
        with pytest.raises(TypeError, match="needs an argument") as info:
            obj.x = 1
        assert type(info.value.__context__) is KeyError
        obj.x = 2
        return obj.__dict__

    assert run_in_greenlet(body) == {"x": 2}
