"""Attribute reads, writes and deletes on local objects and their subclasses."""

import functools
import sys
import threading
from unittest import mock

import greenlet
import pytest

from tarnix._local import local

from conftest import LOCAL_FIELDS, SOURCE, entry_parts, outcome, registry_dicts, run_in_greenlet, tb_entries, tb_names

# ---- descriptors defining only some of __get__, __set__, __delete__ ---------


class Logged:
    """Base of the test descriptors: every call is written to ``log``."""

    def __init__(self):
        self.log = []


class GetOnly(Logged):
    def __get__(self, obj, owner):
        return self if obj is None else ("get", type(self).__name__)


class GetSet(GetOnly):
    def __set__(self, obj, value):
        self.log.append(("set", value))


class GetDelete(GetOnly):
    def __delete__(self, obj):
        self.log.append(("delete",))


class Full(GetSet, GetDelete):
    pass


class SetOnly(Logged):
    def __set__(self, obj, value):
        self.log.append(("set", value))


class DeleteOnly(Logged):
    def __delete__(self, obj):
        self.log.append(("delete",))


class SetDelete(SetOnly, DeleteOnly):
    pass


def make_rich():
    """A fresh subclass with one class attribute of every kind."""

    class Rich(local):
        __slots__ = ("slot", "__dict__", "__weakref__")
        plain = "class value"
        get_only = GetOnly()
        get_set = GetSet()
        get_delete = GetDelete()
        full = Full()
        set_only = SetOnly()
        delete_only = DeleteOnly()
        set_delete = SetDelete()

        def method(self):
            return "method"

        @staticmethod
        def static():
            return "static"

        @classmethod
        def klass(cls):
            return cls

        @property
        def ro(self):
            return "read-only property"

        @property
        def rw(self):
            return self.__dict__.get("_rw", "rw default")

        @rw.setter
        def rw(self, value):
            self.__dict__["_rw"] = value

        @rw.deleter
        def rw(self):
            self.__dict__["_rw_deleted"] = True

    return Rich


def descriptor(cls, name):
    return vars(cls)[name]


# What a subclass instance reads for each name: without a value of its own,
# and with the value "mine" in the greenlet's dictionary. Each expectation
# takes the class; MINE stands for the greenlet's value.
MINE = "mine"
ITSELF = lambda name: lambda cls: descriptor(cls, name)  # noqa: E731
READS = {
    "plain": (lambda cls: "class value", MINE),
    "get_only": (lambda cls: ("get", "GetOnly"), MINE),
    "get_set": (lambda cls: ("get", "GetSet"), MINE),
    "get_delete": (lambda cls: ("get", "GetDelete"), lambda cls: ("get", "GetDelete")),
    "full": (lambda cls: ("get", "Full"), lambda cls: ("get", "Full")),
    "set_only": (ITSELF("set_only"), MINE),
    "delete_only": (ITSELF("delete_only"), MINE),
    "set_delete": (ITSELF("set_delete"), MINE),
    "static": (lambda cls: descriptor(cls, "static").__func__, MINE),
    "klass": (lambda cls: descriptor(cls, "klass").__get__(None, cls), MINE),
    "ro": (lambda cls: "read-only property", lambda cls: "read-only property"),
    "rw": (lambda cls: "rw default", lambda cls: "rw default"),
}


def spelled(name, how):
    """`name` itself (interned, as in code), or an equal string built at run time."""
    if how == "interned":
        return name
    built = name[:1] + name[1:]
    assert built == name and built is not name
    return built


@pytest.mark.parametrize("how", ["interned", "built"])
@pytest.mark.parametrize("name", sorted(READS))
def test_read_precedence_on_subclass(name, how):
    cls = make_rich()
    obj = cls()
    without, with_value = READS[name]
    name = spelled(name, how)
    assert getattr(obj, name) == without(cls)

    obj.__dict__[name] = "mine"
    assert getattr(obj, name) == ("mine" if with_value is MINE else with_value(cls))
    # Other greenlets still see what the class gives.
    assert run_in_greenlet(getattr, obj, name) == without(cls)


@pytest.mark.parametrize("name", ["__name__", "__doc__", "__module__", "__abstractmethods__"])
def test_class_values_under_names_of_type_itself_read_as_the_class_gives_them(name):
    # `type` has these names itself, so what the class gives for them is not
    # simply the value in its dictionary.
    cls = type("Named", (local,), {name: "stored in the class dictionary"})
    assert getattr(cls(), name) == getattr(cls, name)
    assert name != "__name__" or getattr(cls(), name) == "Named"


def test_methods_bind_and_greenlet_values_shadow_them():
    cls = make_rich()
    obj = cls()
    bound = obj.method
    assert bound.__self__ is obj and bound.__func__ is descriptor(cls, "method")
    assert obj.method() == "method"
    assert obj.klass() is cls
    obj.method = "value"
    obj.klass = "another"
    assert obj.method == "value" and obj.klass == "another"
    assert run_in_greenlet(lambda: obj.method()) == "method"
    del obj.method
    assert obj.method() == "method"
    assert "method" not in obj.__dict__ and obj.klass == "another"


def test_slot_is_shared_by_all_greenlets():
    cls = make_rich()
    obj = cls()
    # An empty slot fails as its member descriptor does, whose message the
    # running CPython formats.
    slot = descriptor(cls, "slot")
    expected = outcome(type(slot).__get__, slot, obj, cls)
    assert expected[0] is AttributeError
    assert outcome(getattr, obj, "slot") == expected
    run_in_greenlet(setattr, obj, "slot", "shared")
    assert obj.slot == "shared"
    assert "slot" not in obj.__dict__
    obj.__dict__["slot"] = "ignored"
    assert obj.slot == "shared"
    run_in_greenlet(delattr, obj, "slot")
    with pytest.raises(AttributeError):
        obj.slot
    with pytest.raises(AttributeError) as info:
        del obj.slot
    assert info.value.args == ("slot",)


# Where a subclass assignment lands: the greenlet's dictionary (DICT), the
# descriptor's __set__ (SET), or the error that the Python-level call gives.
DICT, SET = "dict", "set"
WRITES = {
    "plain": DICT,
    "get_only": DICT,
    "get_set": SET,
    "get_delete": DICT,
    "full": SET,
    "set_only": SET,
    "delete_only": DICT,
    "set_delete": SET,
    "method": DICT,
    "static": DICT,
    "klass": DICT,
    "ro": SET,
    "rw": SET,
    "slot": SET,
}


@pytest.mark.parametrize("how", ["interned", "built"])
@pytest.mark.parametrize("name", sorted(WRITES))
def test_write_precedence_on_subclass(name, how):
    cls = make_rich()
    obj = cls()
    kind, name = WRITES[name], spelled(name, how)
    if kind == DICT:
        obj.__dict__  # fetched first, so that only the store shows
        setattr(obj, name, 42)
        assert obj.__dict__[name] == 42
        assert run_in_greenlet(lambda: name in obj.__dict__) is False
        return
    attribute = descriptor(cls, name)
    expected = outcome(type(attribute).__set__, attribute, cls(), 42)
    before = dict(obj.__dict__)
    if isinstance(attribute, Logged):
        attribute.log.clear()
    assert outcome(setattr, obj, name, 42) == expected
    if name == "rw":
        assert obj.__dict__ == dict(before, _rw=42)
    else:
        assert obj.__dict__ == before
    if isinstance(attribute, Logged):
        assert attribute.log == [("set", 42)]
    if name == "slot":
        assert run_in_greenlet(getattr, obj, "slot") == 42


# What a subclass deletion does: the greenlet's dictionary (DICT), or the
# descriptor's __delete__ (DELETE) with the result of the Python-level call.
DELETE = "delete"
DELETES = {
    "plain": DICT,
    "get_only": DICT,
    "get_set": DICT,
    "set_only": DICT,
    "method": DICT,
    "static": DICT,
    "klass": DICT,
    "get_delete": DELETE,
    "full": DELETE,
    "delete_only": DELETE,
    "set_delete": DELETE,
    "ro": DELETE,
    "rw": DELETE,
    "slot": DELETE,
}


@pytest.mark.parametrize("name", sorted(DELETES))
def test_delete_precedence_on_subclass(name):
    cls = make_rich()
    obj = cls()
    if DELETES[name] == DICT:
        obj.__dict__[name] = "mine"
        delattr(obj, name)
        assert name not in obj.__dict__
        with pytest.raises(AttributeError) as info:
            delattr(obj, name)
        assert info.value.args == (name,)
        assert type(info.value.__context__) is KeyError
        return
    attribute = descriptor(cls, name)
    expected = outcome(type(attribute).__delete__, attribute, cls())
    if isinstance(attribute, Logged):
        attribute.log.clear()
    obj.__dict__[name] = "mine"
    assert outcome(delattr, obj, name) == expected
    # The greenlet's value under that name is not what was deleted.
    assert obj.__dict__[name] == "mine"
    if isinstance(attribute, Logged):
        assert attribute.log == [("delete",)]


def test_deletes_through_descriptors_need_no_dictionary():
    calls = []

    class Tracked(local):
        __slots__ = ("slot", "__dict__")
        full = Full()

        def __init__(self):
            calls.append(greenlet.getcurrent())

        @property
        def prop(self):
            return 1

        @prop.deleter
        def prop(self):
            calls.append("deleter")

    obj = Tracked()
    obj.slot = 1

    def body():
        del obj.prop
        del obj.full
        del obj.slot
        return id(greenlet.getcurrent()) in registry_dicts(obj)

    assert run_in_greenlet(body) is False
    assert calls == [greenlet.getcurrent(), "deleter"]


def test_first_assignment_to_property_runs_init_first():
    calls = []

    class Tracked(local):
        def __init__(self):
            calls.append("init")

        @property
        def prop(self):
            return 1

        @prop.setter
        def prop(self, value):
            calls.append(("setter", value))

    obj = Tracked()
    run_in_greenlet(setattr, obj, "prop", 5)
    assert calls == ["init", "init", ("setter", 5)]


# ---- descriptors called the Python way -------------------------------------


def three_args(*args):
    return ("called with", len(args), type(args[0]).__name__)


class CallableObject:
    def __call__(self, *args):
        return ("callable object", len(args))


def classmethod_get(*args):
    return ("classmethod", len(args), args[0].__name__)


GET_CALLABLES = {
    "function": three_args,
    "staticmethod": staticmethod(three_args),
    "classmethod": classmethod(classmethod_get),
    "callable-object": CallableObject(),
    "partial": functools.partial(three_args, "bound first"),
}


@pytest.mark.parametrize("kind", sorted(GET_CALLABLES))
@pytest.mark.parametrize("with_delete", [False, True])
def test_get_is_looked_up_on_descriptor_type_and_called_with_three_arguments(kind, with_delete):
    namespace = {"__get__": GET_CALLABLES[kind]}
    if with_delete:
        namespace["__delete__"] = lambda self, obj: None
    descr_type = type("Descr", (), namespace)
    cls = type("Owner", (local,), {"attr": descr_type()})
    obj = cls()
    attribute = descriptor(cls, "attr")
    expected = outcome(descr_type.__get__, attribute, obj, cls)
    assert expected[0] == "ok"
    assert outcome(getattr, obj, "attr") == expected
    if with_delete:
        # With a value of the greenlet's own, the descriptor is found by the
        # class-level lookup (which CPython runs through the type's slot) and
        # whatever that gives is called the same way.
        obj.__dict__["attr"] = "hidden"
        found = outcome(getattr, cls, "attr")
        if found[0] == "ok":
            found = outcome(lambda: type(found[1]).__get__(found[1], obj, cls))
        assert outcome(getattr, obj, "attr") == found


SET_CALLABLES = {
    "function": lambda *args: args[1].__dict__.setdefault("log", []).append(len(args)),
    "staticmethod": staticmethod(lambda *args: args[1].__dict__.setdefault("log", []).append(len(args))),
    "callable-object": type(
        "Setter", (), {"__call__": lambda self, *args: args[1].__dict__.setdefault("log", []).append(len(args))}
    )(),
}


@pytest.mark.parametrize("kind", sorted(SET_CALLABLES))
def test_set_and_delete_are_looked_up_on_descriptor_type(kind):
    descr_type = type("Descr", (), {"__set__": SET_CALLABLES[kind], "__delete__": SET_CALLABLES[kind]})
    cls = type("Owner", (local,), {"attr": descr_type()})
    obj = cls()
    obj.attr = 1
    del obj.attr
    # The descriptor, the object, then the value for __set__ only.
    assert obj.__dict__ == {"log": [3, 2]}


def test_builtin_descriptors_give_what_their_python_level_methods_give():
    class Owner(local):
        __slots__ = ("slot", "__dict__", "__weakref__")
        static = staticmethod(len)
        klass = classmethod(type)
        prop = property(lambda self: "got", None, None)
        init_wrapper = object.__init__
        str_method = str.upper
        function = three_args

    obj = Owner()
    names = ("static", "klass", "prop", "slot", "__weakref__", "init_wrapper", "str_method", "function", "__init__")
    for name in names:
        attribute = descriptor(Owner, name) if name in vars(Owner) else getattr(Owner, name)
        expected = outcome(type(attribute).__get__, attribute, obj, Owner)
        assert outcome(getattr, obj, name) == expected, name
    assert outcome(getattr, obj, "str_method")[0] is TypeError
    reference = Owner()
    for name, value in (("prop", 1), ("slot", 2), ("__weakref__", 3)):
        attribute = descriptor(Owner, name)
        expected = outcome(type(attribute).__set__, attribute, reference, value)
        assert outcome(setattr, obj, name, value) == expected, name
        expected = outcome(type(attribute).__delete__, attribute, reference)
        assert outcome(delattr, obj, name) == expected, name


def test_shadowed_read_uses_class_level_lookup_result():
    target = Full()

    class Redirecting(GetDelete):
        def __get__(self, obj, owner):
            return target if obj is None else ("redirecting",)

        def __set__(self, obj, value):
            self.log.append(("set", value))

    class Owner(local):
        attr = Redirecting()

    obj = Owner()
    # Absent from the dictionary: the class's own dictionary entry is used.
    assert obj.attr == ("redirecting",)
    # Present: getattr on the class runs the descriptor at class level, and
    # what that gives is the descriptor that is called.
    obj.__dict__["attr"] = "mine"
    assert obj.attr == ("get", "Full")
    obj.attr = 1
    del obj.attr
    assert target.log == [("set", 1), ("delete",)]
    assert descriptor(Owner, "attr").log == []


class ClassLevelError(AttributeError):
    pass


class Meta(type):
    """A metaclass of its own, so that class-level lookups take the type's slot."""


@pytest.mark.parametrize("metaclass", [type, Meta], ids=["type", "own-metaclass"])
@pytest.mark.parametrize("error", [AttributeError, ClassLevelError, ValueError])
def test_class_level_get_errors_in_writes_and_deletes_are_what_getattr_with_a_default_gives(metaclass, error):
    # The class-level lookup of a write or delete is getattr(cls, name,
    # _marker): an AttributeError of any kind gives the stand-in value, whose
    # type has no __set__ or __delete__; other errors propagate.
    class Refusing(Full):
        def __get__(self, obj, owner):
            if obj is None:
                raise error("no class-level read")
            return "instance-level"

    Owner = metaclass("Owner", (local,), {"attr": Refusing()})
    obj = Owner()
    marker = object()
    found = outcome(getattr, Owner, "attr", marker)
    for operation, method, call in (("set", "__set__", lambda: setattr(obj, "attr", 1)),
                                    ("delete", "__delete__", lambda: delattr(obj, "attr"))):
        if found == ("ok", marker):
            expected = (AttributeError, ("type object 'object' has no attribute '%s'" % method,))
        else:
            expected = found
        assert outcome(call) == expected, operation
    assert descriptor(Owner, "attr").log == [] and "attr" not in obj.__dict__


# ---- the order of classes searched -----------------------------------------


class Left(local):
    def who(self):
        return "Left"


class Right(local):
    def who(self):
        return "Right"


class OrderMeta(type):
    """A metaclass whose mro() the test can change after the class exists."""

    swap = False

    def mro(cls):
        order = super().mro()
        if OrderMeta.swap and cls.__name__ == "Both":
            return [order[0], order[2], order[1]] + order[3:]
        return order


@pytest.fixture
def swapped():
    OrderMeta.swap = False
    yield
    OrderMeta.swap = False


def test_metaclass_mro_result_is_the_search_order(swapped):
    class Both(Left, Right, metaclass=OrderMeta):
        pass

    obj = Both()
    assert obj.who() == "Left"
    OrderMeta.swap = True
    assert Both.mro()[1] is Right and Both.__mro__[1] is Left
    assert obj.who() == "Right"
    # The greenlet's own value under the name still comes first.
    obj.who = "own"
    assert obj.who == "own"


class MroAttribute(Left, Right):
    @classmethod
    def mro(cls):
        return [cls, Right, Left, local, object]


def test_class_attribute_named_mro_is_called():
    obj = MroAttribute()
    # CPython itself searches __mro__; the object searches what mro() returns.
    assert MroAttribute.__mro__[1] is Left
    assert type(obj).who(obj) == "Left"
    assert obj.who() == "Right"


def test_mro_given_to_the_class_later_is_called_from_then_on():
    class Later(Left, Right):
        pass

    obj = Later()
    assert obj.who() == "Left"
    Later.mro = classmethod(lambda cls: [cls, Right, Left, local, object])
    assert obj.who() == "Right"
    del Later.mro
    assert obj.who() == "Left"


def test_getattr_given_to_the_class_later_is_consulted():
    class Later(local):
        pass

    obj = Later()
    assert outcome(local.__getattribute__, obj, "missing") == (
        AttributeError,
        ("'Later' object has no attribute 'missing'",),
    )
    Later.__getattr__ = lambda self, name: ("late fallback", name)
    assert local.__getattribute__(obj, "missing") == ("late fallback", "missing")


def test_mro_attribute_that_cannot_be_called_fails_construction():
    class Broken(local):
        mro = "not callable"

    with pytest.raises(TypeError, match="^'str' object is not callable$"):
        Broken()


class ReadMeta(type):
    result = None

    def mro(cls):
        if ReadMeta.result is None or cls.__name__ != "Searched":
            return super().mro()
        if isinstance(ReadMeta.result, BaseException):
            raise ReadMeta.result
        return ReadMeta.result


@pytest.fixture
def read_mro():
    yield
    ReadMeta.result = None


@pytest.mark.parametrize(
    "result, expected",
    [
        ([], (AttributeError, ("'Searched' object has no attribute 'method'",))),
        (42, (TypeError, ("'int' object is not iterable",))),
        ([1], (AttributeError, ("'int' object has no attribute '__dict__'",))),
        (RuntimeError("mro failed"), (RuntimeError, ("mro failed",))),
    ],
    ids=["empty", "not-iterable", "non-class", "raises"],
)
def test_strange_mro_at_read_time(read_mro, result, expected):
    class Searched(local, metaclass=ReadMeta):
        plain = "plain"

        def method(self):
            return "method"

    obj = Searched()
    ReadMeta.result = result
    assert outcome(getattr, obj, "method") == expected
    # Only descriptor names absent from the dictionary walk mro().
    assert obj.plain == "plain"
    obj.method = "own"
    assert obj.method == "own"


def test_non_class_in_mro_is_searched_through_its_dict(read_mro):
    class Holder:
        pass

    holder = Holder()
    holder.method = lambda self: ("held", type(self).__name__)

    class Searched(local, metaclass=ReadMeta):
        def method(self):
            return "method"

    obj = Searched()
    ReadMeta.result = [holder]
    assert obj.method() == ("held", "Searched")


# ---- __getattr__ and missing names -----------------------------------------


def test_getattr_fallback_for_names_nowhere_else():
    calls = []

    class Fallback(local):
        plain = "plain"

        def __getattr__(self, name):
            calls.append((self, name))
            return ("fallback", name)

    obj = Fallback()
    obj.own = "own"
    assert (obj.own, obj.plain) == ("own", "plain")
    assert calls == []
    assert local.__getattribute__(obj, "missing") == ("fallback", "missing")
    assert obj.missing == ("fallback", "missing")
    assert calls == [(obj, "missing"), (obj, "missing")]


def test_missing_name_message_names_class():
    class Named(local):
        pass

    obj = Named()
    with pytest.raises(AttributeError) as info:
        obj.missing
    assert info.value.args == ("'Named' object has no attribute 'missing'",)
    assert tb_entries(info.value)[-1] == ("tarnix._local.local.__getattribute__", SOURCE)
    Named.__name__ = "Renamed"
    with pytest.raises(AttributeError, match="^'Renamed' object has no attribute 'missing'$"):
        obj.missing


def test_missing_name_on_plain_local_is_generic():
    obj = local()
    assert outcome(getattr, obj, "missing") == outcome(object.__getattribute__, obj, "missing")
    assert outcome(getattr, obj, "missing") == (
        AttributeError,
        ("'tarnix._local.local' object has no attribute 'missing'",),
    )


def test_class_changes_after_construction_follow_the_snapshot():
    class Changing(local):
        plain = "plain"

        def method(self):
            return "method"

        @property
        def prop(self):
            return "prop"

        def __getattr__(self, name):
            return ("fallback", name)

    obj = Changing()
    del Changing.plain, Changing.method, Changing.prop
    Changing.added = "added"
    # A deleted plain attribute fails in the class-level lookup; a deleted
    # descriptor falls through to __getattr__.
    assert outcome(local.__getattribute__, obj, "plain") == (
        AttributeError,
        ("type object 'Changing' has no attribute 'plain'",),
    )
    assert local.__getattribute__(obj, "method") == ("fallback", "method")
    assert local.__getattribute__(obj, "prop") == ("fallback", "prop")
    assert local.__getattribute__(obj, "added") == ("fallback", "added")
    obj.added = "own"
    assert obj.added == "own"
    # Writes and deletes of the deleted property meet the stand-in value.
    assert outcome(setattr, obj, "prop", 1) == (AttributeError, ("type object 'object' has no attribute '__set__'",))
    assert outcome(delattr, obj, "prop") == (AttributeError, ("type object 'object' has no attribute '__delete__'",))
    assert "prop" not in obj.__dict__


def test_descriptor_replaced_by_a_plain_value_is_returned_as_it_is():
    class Patched(local):
        def method(self):
            return "method"

        @staticmethod
        def helper():
            return "helper"

    obj = Patched()
    stand_in = mock.MagicMock(return_value="mocked")
    with mock.patch.object(Patched, "method", stand_in), mock.patch.object(Patched, "helper", 42):
        assert obj.method is stand_in and obj.method() == "mocked"
        assert obj.helper == 42
        # What threading.local gives for the same patch.
        class Threaded(threading.local):
            def method(self):
                return "method"
        with mock.patch.object(Threaded, "method", stand_in):
            assert Threaded().method is stand_in
    assert obj.method() == "method" and obj.helper() == "helper"


class Armed(str):
    """A name whose ``__hash__`` or ``__eq__`` raises from its ``fuse``-th call on."""

    def __new__(cls, text, dunder, error, fuse):
        self = super().__new__(cls, text)
        self.dunder, self.error, self.fuse, self.calls = dunder, error, fuse, 0
        return self

    def _tick(self, dunder):
        if dunder == self.dunder:
            self.calls += 1
            if self.calls >= self.fuse:
                raise self.error("from " + dunder)

    def __hash__(self):
        self._tick("__hash__")
        return str.__hash__(self)

    def __eq__(self, other):
        self._tick("__eq__")
        return str.__eq__(self, other)


class PlainMeta(type):
    pass


@pytest.mark.parametrize("meta", [type, PlainMeta], ids=["type", "metaclass"])
@pytest.mark.parametrize("dunder", ["__hash__", "__eq__"])
@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
def test_errors_of_the_name_during_the_class_walk_propagate(meta, dunder, error):
    class Base(local, metaclass=meta):
        def method(self):
            return "method"

    class Sub(Base):
        def __getattr__(self, name):
            return "fallback"

    obj = Sub()
    # Counted on a name that never raises: the last call of all is the one
    # made while the classes are searched.
    probe = Armed("method", dunder, error, fuse=float("inf"))
    assert getattr(obj, probe)() == "method" and probe.calls
    name = Armed("method", dunder, error, fuse=probe.calls)
    with pytest.raises(error, match="^from " + dunder):
        getattr(obj, name)


# ---- plain local objects ---------------------------------------------------


def test_plain_local_values_shadow_class_attributes_per_greenlet():
    obj = local()
    obj.__copy__ = "own copy"
    obj.__init__ = "own init"
    obj.__doc__ = "own doc"
    obj.__getattribute__ = "own getattribute"
    assert (obj.__copy__, obj.__init__, obj.__doc__, obj.__getattribute__) == (
        "own copy",
        "own init",
        "own doc",
        "own getattribute",
    )

    def other():
        return obj.__doc__, obj.__init__, obj.__copy__

    doc, init, copy_method = run_in_greenlet(other)
    assert doc == local.__doc__
    assert init.__self__ is obj and init.__name__ == "__init__"
    assert copy_method.__self__ is obj and copy_method.__func__ is vars(local)["__copy__"]
    del obj.__copy__, obj.__init__, obj.__doc__
    assert obj.__doc__ == local.__doc__
    assert obj.__copy__.__func__ is vars(local)["__copy__"]
    assert obj.__dict__ == {"__getattribute__": "own getattribute"}


def test_plain_local_values_are_per_greenlet():
    obj = local()
    obj.x = "main"

    def other():
        assert not hasattr(obj, "x")
        with pytest.raises(AttributeError) as info:
            del obj.x
        assert info.value.args == ("x",)
        obj.x = "other"
        return obj.x

    assert run_in_greenlet(other) == "other"
    assert obj.x == "main"


def test_dict_is_the_greenlets_own_dictionary():
    for obj in (local(), make_rich()()):
        mine = obj.__dict__
        assert type(mine) is dict and obj.__dict__ is mine
        mine["added"] = 1
        assert obj.added == 1
        theirs = run_in_greenlet(lambda: obj.__dict__)  # noqa: B023 (called at once)
        assert theirs is not mine and "added" not in theirs
        assert vars(obj) is mine
        assert "added" in dir(obj)
        assert "added" not in run_in_greenlet(dir, obj)


# ---- __dict__ and the object's own fields ----------------------------------


class ReprMeta(type):
    def __repr__(cls):
        return "<the class %s>" % cls.__name__


@pytest.mark.parametrize("meta", [type, ReprMeta])
def test_dict_cannot_be_assigned_or_deleted(meta):
    sub = meta("Sub", (local,), {})
    for obj in (local(), sub()):
        cls = type(obj)
        with pytest.raises(AttributeError) as info:
            obj.__dict__ = {}
        assert info.value.args == ("%r object attribute '__dict__' is read-only" % (cls,),)
        assert tb_names(info.value)[-1] == "tarnix._local.local.__setattr__"
        with pytest.raises(AttributeError) as info:
            del obj.__dict__
        assert info.value.args == ("%r object attribute '__dict__' is read-only" % (cls.__name__,),)
        assert tb_names(info.value)[-1] == "tarnix._local.local.__delattr__"
    assert str(info.value).startswith("'Sub' object")


def test_dict_name_is_compared_by_value():
    obj = local()
    name = "".join(["__di", "ct__"])
    assert getattr(obj, name) is obj.__dict__
    with pytest.raises(AttributeError, match="is read-only"):
        setattr(obj, name, {})


FIELD_NAMES = LOCAL_FIELDS + ("__cinit__",)


class Counting(local):
    inits = []

    def __init__(self):
        self.inits.append(greenlet.getcurrent())


@pytest.mark.parametrize("cls", [local, Counting])
@pytest.mark.parametrize("name", FIELD_NAMES + ("__class__",))
def test_own_field_names_use_generic_lookup_and_assignment(cls, name):
    obj = cls()

    def body():
        before = len(Counting.inits)
        read = outcome(getattr, obj, name)
        assert read == outcome(object.__getattribute__, obj, name)
        written = outcome(setattr, obj, name, Counting)
        reference = outcome(object.__setattr__, obj, name, Counting)
        # Whether and how the write is refused is CPython's own rule for
        # read-only members (TypeError up to 3.12, AttributeError from 3.13).
        assert written == reference
        if sys.version_info[:2] == (3, 9):
            assert written[0] is TypeError
        # Neither made a dictionary or ran __init__ in this greenlet.
        assert id(greenlet.getcurrent()) not in registry_dicts(obj)
        assert len(Counting.inits) == before
        return read

    read = run_in_greenlet(body)
    if name == "__class__":
        assert read == ("ok", cls)
    else:
        assert read[0] is AttributeError


@pytest.mark.parametrize("name", FIELD_NAMES)
def test_own_field_names_delete_like_any_other_name(name):
    obj = Counting()

    def body():
        with pytest.raises(AttributeError) as info:
            delattr(obj, name)
        assert info.value.args == (name,)
        return greenlet.getcurrent()

    glet = run_in_greenlet(body)
    assert Counting.inits[-1] is glet


def test_deleting_class_goes_to_class_level_lookup():
    for obj in (local(), Counting()):
        # getattr on the class gives the metaclass, whose type has no __delete__.
        assert outcome(delattr, obj, "__class__") == (
            AttributeError,
            ("type object 'type' has no attribute '__delete__'",),
        )


@pytest.mark.parametrize("name", [1, None, b"x", 2.5])
@pytest.mark.parametrize("cls", [local, Counting])
def test_non_string_names_given_directly_are_refused(cls, name):
    obj = cls()
    reference = type("Reference", (), {})()
    expected = (TypeError, ("attribute name must be string, not '%s'" % type(name).__name__,))
    assert outcome(object.__getattribute__, reference, name) == expected
    assert outcome(object.__setattr__, reference, name, 1) == expected
    assert outcome(local.__getattribute__, obj, name) == expected
    assert outcome(local.__setattr__, obj, name, 1) == expected
    assert outcome(local.__delattr__, obj, name) == expected
    for method, entry in ((local.__getattribute__, "__getattribute__"), (local.__delattr__, "__delattr__")):
        with pytest.raises(TypeError) as info:
            method(obj, name)
        assert tb_names(info.value)[-1] == "tarnix._local.local." + entry


def test_string_subclass_names_work_like_strings():
    class Name(str):
        pass

    for obj in (local(), make_rich()()):
        setattr(obj, Name("x"), 1)
        assert getattr(obj, Name("x")) == 1 and obj.x == 1
        delattr(obj, Name("x"))
        assert not hasattr(obj, "x")
        assert getattr(obj, Name("__class__")) is type(obj)


# ---- traceback entries -----------------------------------------------------


def test_errors_carry_the_operation_entry():
    class Failing(local):
        @property
        def prop(self):
            raise LookupError("getter")

        @prop.setter
        def prop(self, value):
            raise LookupError("setter")

        @prop.deleter
        def prop(self):
            raise LookupError("deleter")

    obj = Failing()
    for operation, entry, message in (
        (lambda: obj.prop, "__getattribute__", "getter"),
        (lambda: setattr(obj, "prop", 1), "__setattr__", "setter"),
        (lambda: delattr(obj, "prop"), "__delattr__", "deleter"),
    ):
        with pytest.raises(LookupError, match=message) as info:
            operation()
        entries = tb_entries(info.value)
        position = entries.index(("tarnix._local.local." + entry, SOURCE))
        # The entry stands between the caller and the property's own frame.
        assert entries[position + 1][0] == "prop"
    assert "prop" not in obj.__dict__

    with pytest.raises(AttributeError) as info:
        del obj.missing
    assert tb_names(info.value)[-1] == "tarnix._local.local.__delattr__"
    assert "tarnix._local.local.__delattr__" in tb_names(info.value.__context__)


# ---- hostile code switching greenlets mid-operation ------------------------


def test_descriptor_that_switches_greenlets_reads_for_its_caller():
    class Switching:
        def __get__(self, obj, owner):
            if obj is None:
                return self
            seen = obj.__dict__.get("value")
            other.switch(greenlet.getcurrent())
            return (seen, obj.__dict__.get("value"))

        def __set__(self, obj, value):
            other.switch(greenlet.getcurrent())
            obj.__dict__["value"] = value

    class Owner(local):
        attr = Switching()

    obj = Owner()

    def other_body(caller):
        # Writes a value of its own, then goes back to whoever switched here.
        while True:
            obj.__dict__["value"] = "other"
            caller = caller.switch()

    other = greenlet.greenlet(other_body)
    obj.__dict__["value"] = "main"
    assert obj.attr == ("main", "main")
    obj.attr = "set by main"
    assert obj.__dict__ == {"value": "set by main"}
    assert run_in_greenlet(lambda: obj.attr) == (None, None)
    assert entry_parts(registry_dicts(obj)[id(other)])[1] == {"value": "other"}


@pytest.mark.parametrize("make", [local, lambda: make_rich()()], ids=["local", "subclass"])
def test_store_lands_in_callers_dictionary_when_name_hashing_switches(make):
    obj = make()

    def other_body():
        while True:
            obj.x = "other"
            greenlet.getcurrent().parent.switch()

    other = greenlet.greenlet(other_body)

    class SwitchingName(str):
        def __hash__(self):
            other.switch()
            return str.__hash__(self)

    setattr(obj, SwitchingName("x"), "main")
    assert obj.x == "main"
    assert obj.__dict__ == {"x": "main"}
    assert entry_parts(registry_dicts(obj)[id(other)])[1] == {"x": "other"}


def test_getattr_fallback_that_switches_greenlets():
    class Fallback(local):
        def __getattr__(self, name):
            greenlet.getcurrent().parent.switch("paused in " + name)
            return (name, self.__dict__.get("tag"))

    obj = Fallback()
    obj.tag = "main"

    def body():
        obj.tag = "child"
        return obj.missing

    glet = greenlet.greenlet(body)
    assert glet.switch() == "paused in missing"
    assert obj.tag == "main"
    assert glet.switch() == ("missing", "child")


class NameMeta(type):
    """A metaclass whose classes report the ``__name__`` the test chooses."""

    name = "Named"

    @property
    def __name__(cls):
        if isinstance(NameMeta.name, BaseException):
            raise NameMeta.name
        return NameMeta.name


@pytest.mark.parametrize("name", ["Named", 5, LookupError("no name")], ids=["str", "int", "raises"])
def test_messages_use_the_class_name_attribute(name):
    class Shown(local, metaclass=NameMeta):
        pass

    obj = Shown()
    NameMeta.name = name
    try:
        if isinstance(name, BaseException):
            expected_missing = expected_delete = (LookupError, name.args)
        else:
            expected_missing = (AttributeError, ("%r object has no attribute '%s'" % (name, "missing"),))
            expected_delete = (AttributeError, ("%r object attribute '__dict__' is read-only" % (name,),))
        assert outcome(local.__getattribute__, obj, "missing") == expected_missing
        assert outcome(delattr, obj, "__dict__") == expected_delete
        # Assignment names the class by its repr, which does not use __name__.
        assert outcome(setattr, obj, "__dict__", {}) == (
            AttributeError,
            ("%r object attribute '__dict__' is read-only" % (Shown,),),
        )
    finally:
        NameMeta.name = "Named"
