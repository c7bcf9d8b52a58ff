"""copy.copy() and local.__copy__."""

import copy
import re
import traceback

import greenlet
import pytest

from tarnix._local import local

from conftest import run_in_greenlet


class Sub(local):
    def __init__(self, *args, **kw):
        self.init_calls = getattr(self, "init_calls", 0) + 1
        self.args, self.kw = args, kw
        self.from_init = True


def test_copy_takes_this_greenlets_values_shallowly():
    obj = local()
    obj.a = [1]
    dup = copy.copy(obj)
    assert type(dup) is local
    assert dup.a == [1] and dup.a is obj.a
    dup.a = 2
    assert obj.a == [1]
    assert dup.__dict__ is not obj.__dict__


def test_subclass_copy_reconstructs_with_remembered_arguments():
    obj = Sub(1, k=2)
    obj.extra = "mine"
    del obj.from_init
    dup = copy.copy(obj)
    assert type(dup) is Sub
    # __init__ ran for the copy, then the source's values replaced its own.
    assert dup.__dict__ == {"init_calls": 1, "args": (1,), "kw": {"k": 2}, "extra": "mine"}
    assert not hasattr(dup, "from_init")


def test_other_greenlets_start_afresh_in_the_copy():
    obj = Sub(1, k=2)
    obj.extra = "mine"
    dup = copy.copy(obj)
    seen = run_in_greenlet(lambda: dict(dup.__dict__))
    assert seen == {"init_calls": 1, "args": (1,), "kw": {"k": 2}, "from_init": True}


def test_copy_in_a_greenlet_that_never_used_the_object():
    obj = local()
    obj.a = 1

    def copy_here():
        with pytest.raises(KeyError) as info:
            copy.copy(obj)
        assert info.value.args == (id(greenlet.getcurrent()),)
        # The method reads an attribute first, which creates this greenlet's dictionary.
        return obj.__copy__().__dict__

    assert run_in_greenlet(copy_here) == {}
    assert obj.a == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda obj: obj.__copy__(1), "__copy__() takes no arguments (1 given)"),
        (lambda obj: obj.__copy__(x=1), "__copy__() takes no keyword arguments"),
        (lambda obj: local.__copy__(1), "local"),
    ],
)
def test_bad_calls_are_refused(call, message):
    obj = local()
    with pytest.raises(TypeError, match=re.escape(message)):
        call(obj)


def test_method_object_binds_through_instances():
    obj = local()
    method = local.__dict__["__copy__"]
    assert method.__qualname__ == "local.__copy__"
    assert method.__doc__ == "local.__copy__(self) -> local"
    assert local.__copy__ is method
    assert obj.__copy__.__self__ is obj and obj.__copy__.__func__ is method
    assert type(local.__copy__(obj)) is local


def test_class_call_returning_a_non_local_is_refused_and_source_kept():
    class Odd(local):
        def __init__(self):
            pass

    obj = Odd()
    obj.a = 1
    Odd.__new__ = lambda cls, *a, **k: 5
    with pytest.raises(TypeError, match="Cannot convert int to tarnix._local.local"):
        copy.copy(obj)
    Odd.__new__ = lambda cls, *a, **k: None
    with pytest.raises(TypeError, match="Cannot convert NoneType to tarnix._local.local"):
        copy.copy(obj)
    assert obj.__dict__ == {"a": 1}


def test_failing_init_during_copy_propagates_and_leaves_the_source():
    class Fussy(local):
        def __init__(self, fail=False):
            if fail:
                raise RuntimeError("no copies")

    obj = Fussy()
    obj.a = 1
    Fussy.__init__ = lambda self, fail=True: (_ for _ in ()).throw(RuntimeError("no copies"))
    with pytest.raises(RuntimeError, match="no copies") as info:
        copy.copy(obj)
    assert obj.__dict__ == {"a": 1}
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert "tarnix._local.local.__copy__" in names


def test_overriding_copy_in_a_subclass():
    class Custom(local):
        def __copy__(self):
            return "custom"

    assert copy.copy(Custom()) == "custom"
