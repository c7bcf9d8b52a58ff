"""Creating local objects: the argument rule, the name snapshots, deallocation."""

import abc
import gc
import sys
import types
import weakref

import greenlet
import pytest

from tarnix._local import local

from conftest import (
    LOCAL_FIELDS,
    local_fields,
    outcome,
    reference_snapshot,
    registry_keys,
    registry_of,
    registry_parts,
    run_in_greenlet,
    run_python,
    tb_names,
)

ARGS_MESSAGE = "Initialization arguments are not supported"
FIELD_NAMES = LOCAL_FIELDS



def current_keys():
    return registry_keys(greenlet.getcurrent())


# ---- the argument rule -----------------------------------------------------


class NoInit(local):
    pass


class OwnInit(local):
    def __init__(self, *args, **kwargs):
        self.got = (args, kwargs)


class InitMixin:
    def __init__(self, *args, **kwargs):
        self.got = (args, kwargs)


class MixinFirst(InitMixin, local):
    pass


class LocalFirst(local, InitMixin):
    pass


class InheritsOwnInit(OwnInit):
    pass


class ObjectInitNamed(local):
    # Defined by the class, but it is object.__init__ itself: still refused.
    __init__ = object.__init__


@pytest.mark.usefixtures("quiet_gc")
@pytest.mark.parametrize("cls", [local, NoInit, ObjectInitNamed])
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"a": 1}), ((1, "b"), {"c": 3, "d": 4})])
def test_arguments_refused_when_init_is_object_init(cls, args, kwargs):
    keys = current_keys()
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert type(info.value) is TypeError
    assert info.value.args == (ARGS_MESSAGE, args, kwargs)
    assert "tarnix._local.local.__cinit__" in tb_names(info.value)
    # The half-made object was released, and with it its registry.
    assert current_keys() == keys


@pytest.mark.parametrize("cls", [OwnInit, MixinFirst, LocalFirst, InheritsOwnInit])
def test_arguments_accepted_when_class_defines_init(cls):
    obj = cls(1, "b", c=3)
    assert obj.got == ((1, "b"), {"c": 3})
    parts = registry_parts(registry_of(obj))
    assert parts["localargs"] == (1, "b")
    assert parts["localkwargs"] == {"c": 3}


@pytest.mark.parametrize("cls", [local, NoInit, OwnInit])
def test_no_arguments_always_accepted(cls):
    assert type(cls()) is cls


class StrKey(str):
    pass


def test_keyword_keys_must_be_strings():
    for cls in (local, OwnInit):
        with pytest.raises(TypeError) as info:
            cls(**{1: 2})
        assert info.value.args == ("__cinit__() keywords must be strings",)
    obj = OwnInit(**{StrKey("k"): 1})
    assert obj.got == ((), {"k": 1})
    assert registry_parts(registry_of(obj))["localkwargs"] == {"k": 1}


class InitLookupMeta(type):
    """Answers ``cls.__init__`` with whatever the test puts in ``init_value``."""

    init_value = None

    def __getattribute__(cls, name):
        if name == "__init__" and InitLookupMeta.init_value is not None:
            value = InitLookupMeta.init_value
            if isinstance(value, BaseException):
                raise value
            return value
        return super().__getattribute__(name)


class Comparing:
    def __init__(self, outcome):
        self.outcome = outcome

    def __eq__(self, other):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class HookedInit(local, metaclass=InitLookupMeta):
    pass


@pytest.mark.parametrize(
    "init_value, outcome",
    [
        (Comparing(True), "refused"),
        (Comparing(Truth(True)), "refused"),
        (Comparing(False), "accepted"),
        (Comparing(Truth(False)), "accepted"),
        (Comparing(ZeroDivisionError("eq")), ZeroDivisionError),
        (Comparing(Truth(LookupError("bool"))), LookupError),
        (RuntimeError("lookup"), RuntimeError),
    ],
)
def test_argument_rule_compares_class_init_with_object_init(init_value, outcome):
    InitLookupMeta.init_value = init_value
    try:
        # Without arguments the class's __init__ is not even looked up.
        assert type(HookedInit()) is HookedInit
        if outcome == "refused":
            with pytest.raises(TypeError) as info:
                HookedInit(1)
            assert info.value.args == (ARGS_MESSAGE, (1,), {})
        elif outcome == "accepted":
            assert type(HookedInit(1)) is HookedInit
        else:
            with pytest.raises(outcome) as info:
                HookedInit(1)
            assert "tarnix._local.local.__cinit__" in tb_names(info.value)
    finally:
        InitLookupMeta.init_value = None


@pytest.mark.usefixtures("quiet_gc")
def test_abstract_subclass_fails_before_construction_step():
    calls = []

    class Abstract(local, metaclass=abc.ABCMeta):
        def __init__(self):
            calls.append(self)

        @abc.abstractmethod
        def method(self):
            pass

    def plain_abstract():
        # The same class outside the module, for CPython's own message.
        class Abstract(metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def method(self):
                pass

        with pytest.raises(TypeError) as info:
            Abstract()
        return info.value.args

    keys = current_keys()
    with pytest.raises(TypeError) as info:
        Abstract()
    assert info.value.args == plain_abstract()
    assert calls == []
    assert current_keys() == keys

    class Concrete(Abstract):
        def method(self):
            return "done"

    assert Concrete().method() == "done"


# ---- the type itself -------------------------------------------------------


def test_local_type_surface():
    assert local.__doc__ == "\n    An object whose attributes are greenlet-local.\n    "
    assert type(local.__slots__) is tuple
    assert sorted(local.__slots__) == sorted(FIELD_NAMES)
    assert "__slots__" in dir(local)
    # An immutable type's own refusal, worded by the running CPython.
    refusal = outcome(type.__setattr__, local, "x", 1)
    assert refusal[0] is TypeError and "tarnix._local.local" in refusal[1][0]
    assert outcome(setattr, local, "x", 1) == refusal
    assert not hasattr(local, "x")
    if sys.version_info[:2] == (3, 9):
        assert refusal[1] == ("can't set attributes of built-in/extension type 'tarnix._local.local'",)
    with pytest.raises(TypeError):
        local.__slots__ = ()
    with pytest.raises(TypeError):
        weakref.ref(local())


@pytest.mark.parametrize("name", FIELD_NAMES + ("__cinit__",))
def test_fields_are_not_attributes(name):
    with pytest.raises(AttributeError) as info:
        getattr(local, name)
    assert str(info.value) == "type object 'tarnix._local.local' has no attribute '%s'" % name
    for cls, shown in ((local, "tarnix._local.local"), (NoInit, "NoInit")):
        with pytest.raises(AttributeError) as info:
            getattr(cls(), name)
        assert str(info.value) == "'%s' object has no attribute '%s'" % (shown, name)


def test_subclass_inherits_slots_name_but_keeps_dict_and_weakref():
    obj = NoInit()
    assert NoInit.__slots__ == local.__slots__
    assert weakref.ref(obj)() is obj


# ---- name snapshots --------------------------------------------------------


class GetSet:
    def __get__(self, obj, owner):
        return self

    def __set__(self, obj, value):
        pass


class GetDelete:
    def __get__(self, obj, owner):
        return self

    def __delete__(self, obj):
        pass


class SetOnly:
    def __set__(self, obj, value):
        pass


class Classified(local):
    __slots__ = ("slot", "__dict__", "__weakref__")
    x = 5
    nothing = None
    text = "text"
    pair = (1, 2)
    getset = GetSet()
    getdelete = GetDelete()
    setonly = SetOnly()

    def method(self):
        pass

    @staticmethod
    def static():
        pass

    @classmethod
    def klass(cls):
        pass

    @property
    def prop(self):
        return 1

    @prop.setter
    def prop(self, value):
        pass


GET, DEL, SETDEL, SET = "get", "del", "setdel", "set"


@pytest.mark.parametrize(
    "name, sets",
    [
        ("prop", {GET, DEL, SETDEL, SET}),
        ("slot", {GET, DEL, SETDEL, SET}),
        ("__dict__", {GET, DEL, SETDEL, SET}),
        ("__weakref__", {GET, DEL, SETDEL, SET}),
        ("__class__", {GET, DEL, SETDEL, SET}),
        ("method", {GET}),
        ("static", {GET}),
        ("klass", {GET}),
        ("__init__", {GET}),
        ("__getattribute__", {GET}),
        ("__copy__", {GET}),
        ("getset", {GET, SET}),
        ("getdelete", {GET, DEL, SETDEL}),
        ("setonly", {SET}),
        ("x", set()),
        ("nothing", set()),
        ("text", set()),
        ("pair", set()),
        ("__slots__", set()),
        ("__doc__", set()),
        ("__module__", set()),
    ],
)
def test_snapshot_classifies_class_attributes(name, sets):
    fields = local_fields(Classified())
    assert name in fields["_local_type_vars"]
    found = {
        GET: name in fields["_local_type_get_descriptors"],
        DEL: name in fields["_local_type_del_descriptors"],
        SETDEL: name in fields["_local_type_set_or_del_descriptors"],
        SET: name in fields["_local_type_set_descriptors"],
    }
    assert {kind for kind, present in found.items() if present} == sets


class RefusedAtClassLevel:
    """A descriptor that cannot be read through its class."""

    def __get__(self, obj, owner):
        if obj is None:
            raise AttributeError("class-level read")
        return self


class MissingGet:
    """``__get__`` is in the class but reading it fails: hasattr says no."""

    __get__ = RefusedAtClassLevel()


class StaticGet:
    __get__ = staticmethod(lambda *args: "static")


class OfferingSet(type):
    """A metaclass that offers ``__set__`` to its classes, which define none."""

    def __getattr__(cls, name):
        if name == "__set__":
            return lambda *args: None
        raise AttributeError(name)


class OffersSet(metaclass=OfferingSet):
    pass


class Key(str):
    """A class-dictionary key of a str subclass."""

    __hash__ = str.__hash__


class NotPlain(type):
    pass


def unusual_classes():
    class Unusual(local):
        missing_get = MissingGet()
        static_get = StaticGet()
        offers_set = OffersSet()
        builtin = len
        wrapper = object.__init__
        method_descriptor = str.join

    keyed = type("Keyed", (local,), {Key("keyed"): property(lambda self: 1)})
    custom_meta = NotPlain("CustomMeta", (local,), {"prop": property(lambda self: 1), "x": 1})
    below_custom = type("BelowCustom", (custom_meta,), {"y": 2})
    return [local, Classified, Unusual, keyed, custom_meta, below_custom]


@pytest.mark.parametrize("cls", unusual_classes(), ids=lambda cls: cls.__name__)
def test_snapshots_are_what_the_python_level_steps_give(cls):
    fields = local_fields(cls())
    gets, dels, sets, listed = reference_snapshot(cls)
    assert fields["_local_type_get_descriptors"] == gets
    assert fields["_local_type_del_descriptors"] == dels
    assert fields["_local_type_set_or_del_descriptors"] == dels
    assert fields["_local_type_set_descriptors"] == sets
    assert fields["_local_type_vars"] == listed


@pytest.mark.parametrize("cls", [local, Classified])
def test_snapshot_sets_are_fresh_sets_of_the_class(cls):
    obj = cls()
    fields = local_fields(obj)
    assert fields["_local_type"] is cls
    assert fields["_local_type_vars"] == set(dir(cls))
    names = [fields[name] for name in FIELD_NAMES[1:6]]
    assert all(type(names_set) is set for names_set in names)
    assert fields["_local_type_set_or_del_descriptors"] == fields["_local_type_del_descriptors"]
    assert fields["_local_type_set_or_del_descriptors"] is not fields["_local_type_del_descriptors"]
    other = local_fields(cls())
    assert all(other[name] is not fields[name] for name in FIELD_NAMES[:6])


def test_snapshot_ignores_later_class_changes():
    class Changing(local):
        pass

    before = Changing()
    Changing.later = property(lambda self: "property")
    after = Changing()

    assert "later" not in local_fields(before)["_local_type_vars"]
    assert "later" in local_fields(after)["_local_type_get_descriptors"]
    assert after.later == "property"
    with pytest.raises(AttributeError, match="^'Changing' object has no attribute 'later'$"):
        before.later
    before.later = "value"
    assert before.later == "value"


class DirMeta(type):
    """A metaclass whose dir() the test shapes through ``listing``."""

    listing = None

    def __dir__(cls):
        if DirMeta.listing is None:
            return type.__dir__(cls)
        return DirMeta.listing(type.__dir__(cls))


class Listed(local, metaclass=DirMeta):
    @property
    def prop(self):
        return "from property"


def shaping_fixture(meta, attribute):
    """A fixture that hands the test a setter of ``meta.<attribute>``, reset afterwards."""

    @pytest.fixture
    def fixture():
        yield lambda func: setattr(meta, attribute, func)
        setattr(meta, attribute, None)

    return fixture


listing = shaping_fixture(DirMeta, "listing")


@pytest.mark.parametrize(
    "func, error, args",
    [
        (lambda names: names + ["ghost"], AttributeError, ("ghost",)),
        (lambda names: [1], AttributeError, (1,)),
        (lambda names: 42, TypeError, ("'int' object is not iterable",)),
        (lambda names: names + [1], TypeError, ("'<' not supported between instances of 'int' and 'str'",)),
    ],
    ids=["name-no-class-holds", "non-string-name", "not-iterable", "unsortable"],
)
@pytest.mark.usefixtures("quiet_gc")
def test_hostile_dir_fails_construction(listing, func, error, args):
    listing(func)
    keys = current_keys()
    with pytest.raises(error) as info:
        Listed()
    assert type(info.value) is error
    assert info.value.args == args
    names = tb_names(info.value)
    assert names.index("tarnix._local.local.__cinit__") < names.index("tarnix._local._local_find_descriptors")
    assert current_keys() == keys


def test_names_and_classification_come_from_separate_dir_calls(listing):
    calls = []

    def second_call_differs(names):
        calls.append(len(calls))
        if len(calls) == 2:
            return names + ["listed_later"]
        return names

    listing(second_call_differs)
    obj = Listed()
    listing(None)
    assert calls == [0, 1]
    fields = local_fields(obj)
    assert "listed_later" in fields["_local_type_vars"]
    assert all("listed_later" not in fields[name] for name in FIELD_NAMES[1:5])
    # Listed but held by no class: the class-level lookup fails.
    with pytest.raises(AttributeError, match="^type object 'Listed' has no attribute 'listed_later'$"):
        obj.listed_later


def test_failing_second_dir_call_fails_in_construction_step(listing):
    calls = []

    def second_call_fails(names):
        calls.append(1)
        if len(calls) == 2:
            raise LookupError("second dir")
        return names

    listing(second_call_fails)
    with pytest.raises(LookupError) as info:
        Listed()
    names = tb_names(info.value)
    assert "tarnix._local.local.__cinit__" in names
    assert "tarnix._local._local_find_descriptors" not in names


def test_name_missing_from_dir_is_not_treated_as_class_attribute(listing):
    listing(lambda names: [name for name in names if name != "prop"])
    obj = Listed()
    listing(None)
    assert "prop" not in local_fields(obj)["_local_type_vars"]
    with pytest.raises(AttributeError, match="^'Listed' object has no attribute 'prop'$"):
        obj.prop
    # Without the snapshot naming it, the property neither refuses the
    # assignment nor hides the greenlet's value.
    obj.prop = "own value"
    assert obj.prop == "own value"
    assert Listed().prop == "from property"


class MroMeta(type):
    """A metaclass whose mro() the test shapes through ``result``."""

    result = None

    def mro(cls):
        if MroMeta.result is None:
            return super().mro()
        return MroMeta.result(cls)


class Ordered(local, metaclass=MroMeta):
    def method(self):
        return "Ordered"


mro_result = shaping_fixture(MroMeta, "result")


@pytest.mark.parametrize(
    "func, error, args",
    [
        (lambda cls: [], AttributeError, ("__class__",)),
        (lambda cls: iter([]), AttributeError, ("__class__",)),
        (lambda cls: 42, TypeError, ("'int' object is not iterable",)),
        (lambda cls: [1], AttributeError, ("'int' object has no attribute '__dict__'",)),
        (lambda cls: [cls, 1], AttributeError, ("'int' object has no attribute '__dict__'",)),
    ],
    ids=["empty", "empty-iterator", "not-iterable", "non-class", "non-class-after-class"],
)
@pytest.mark.usefixtures("quiet_gc")
def test_hostile_mro_fails_construction(mro_result, func, error, args):
    mro_result(func)
    keys = current_keys()
    with pytest.raises(error) as info:
        Ordered()
    assert info.value.args == args
    names = tb_names(info.value)
    assert names.index("tarnix._local.local.__cinit__") < names.index("tarnix._local._local_find_descriptors")
    assert current_keys() == keys


def test_mro_result_is_any_iterable_and_classifies_by_first_holder(mro_result):
    class Holder:
        """Not a class of the hierarchy, but mro() lists it first."""

        def __init__(self, namespace):
            self.__dict__.update(namespace)

    everything = {}
    for klass in reversed(Ordered.__mro__):
        everything.update(vars(klass))
    everything["method"] = property(lambda self: "held")
    mro_result(lambda cls: (holder for holder in [Holder(everything)]))
    obj = Ordered()
    fields = local_fields(obj)
    assert "method" in fields["_local_type_set_descriptors"]
    assert "method" in fields["_local_type_del_descriptors"]


# ---- deallocation ----------------------------------------------------------


def test_subclass_del_runs_once_and_sees_values():
    log = []

    class Finalized(local):
        def __del__(self):
            log.append((getattr(self, "x", None), sorted(self.__dict__)))

    obj = Finalized()
    obj.x = 1
    del obj
    assert log == [(1, ["x"])]


def test_subclass_del_may_resurrect():
    log, saved = [], []

    class Phoenix(local):
        def __del__(self):
            log.append(self.x)
            if len(log) == 1:
                saved.append(self)

    obj = Phoenix()
    obj.x = "kept"
    value = obj.__dict__
    del obj
    assert log == ["kept"] and len(saved) == 1
    obj = saved.pop()
    assert obj.x == "kept" and obj.__dict__ is value
    obj.y = 2
    assert run_in_greenlet(lambda: hasattr(obj, "x")) is False  # noqa: F821 (deleted below, after use)
    wr = weakref.ref(obj)
    del obj
    gc.collect()
    # __del__ is not run a second time; the object and its values are freed.
    assert wr() is None
    assert log == ["kept"]


def test_del_in_another_greenlet_runs_lazy_init_there():
    log = []

    class Finalized(local):
        def __init__(self):
            self.where = greenlet.getcurrent()

        def __del__(self):
            log.append(self.where is greenlet.getcurrent())

    holder = [Finalized()]

    def drop():
        holder.pop()
        return greenlet.getcurrent()

    run_in_greenlet(drop)
    assert log == [True]


@pytest.mark.parametrize("cls", [local, NoInit, Classified])
def test_cycle_through_values_is_collected(cls):
    class Value:
        pass

    obj = cls()
    obj.me = obj
    obj.value = Value()
    wr = weakref.ref(obj.value)

    def other():
        obj.again = obj  # noqa: F821 (deleted below, after use)
        obj.value = Value()  # noqa: F821 (deleted below, after use)
        return weakref.ref(obj.value)  # noqa: F821 (deleted below, after use)

    wr_other = run_in_greenlet(other)
    registry = weakref.ref(registry_of(obj))
    del obj
    gc.collect()
    assert wr() is None and wr_other() is None and registry() is None


@pytest.mark.parametrize("cls", [local, NoInit, Classified])
def test_collector_visits_the_seven_fields_last_and_in_order(cls):
    # A Python subclass's instance has its own slots, dict and type visited
    # first: a slot's value shows that they come before the fields.
    obj = cls()
    if cls is Classified:
        obj.slot = object()
    fields = local_fields(obj)
    referents = gc.get_referents(obj)
    assert [id(r) for r in referents[-len(LOCAL_FIELDS):]] == [id(fields[name]) for name in LOCAL_FIELDS]
    if cls is local:
        assert len(referents) == len(LOCAL_FIELDS)
    if cls is Classified:
        assert any(r is obj.slot for r in referents[: -len(LOCAL_FIELDS)])


# What an object of a class is built with is the class as it is then, however
# it changed since its last object was built.
class Attribute:
    """The type of a class attribute; the cases give it descriptor methods or take them away."""


class Descriptor:
    """The type of another class attribute, which loses its ``__get__`` in one case."""

    def __get__(self, obj, owner):
        return self


DESCRIPTOR_GET = Descriptor.__dict__["__get__"]


class DataDescriptor:
    """What a class attribute's value may become by a change of its ``__class__``."""

    def __get__(self, obj, owner):
        return self

    def __set__(self, obj, value):
        pass


class DescribedModule(types.ModuleType):
    """A module type whose instances are data descriptors."""

    def __get__(self, obj, owner):
        return self

    def __set__(self, obj, value):
        pass


class Base(local):
    pass


class OtherBase(local):
    shared = property(lambda self: "other")


def _add_property(cls):
    cls.added = property(lambda self: 1)


def _delete_method(cls):
    del cls.method


def _method_to_value(cls):
    cls.method = 42


def _add_to_base(cls):
    Base.from_base = property(lambda self: 2)


def _replace_bases(cls):
    cls.__bases__ = (OtherBase,)


def _attribute_type_gains_methods(cls):
    Attribute.__get__ = lambda self, obj, owner: self
    Attribute.__set__ = lambda self, obj, value: None


def _attribute_type_loses_get(cls):
    del Descriptor.__get__


# A value's __class__ changes without a change of any class's dictionary.
def _plain_value_becomes_data_descriptor(cls):
    cls.__dict__["attribute"].__class__ = DataDescriptor


def _data_descriptor_becomes_plain_value(cls):
    cls.__dict__["data"].__class__ = Attribute


def _non_data_descriptor_becomes_data_descriptor(cls):
    cls.__dict__["described"].__class__ = DataDescriptor


def _module_becomes_data_descriptor(cls):
    cls.__dict__["module"].__class__ = DescribedModule


@pytest.fixture
def restored_attribute_type():
    yield
    for name in ("__get__", "__set__"):
        if name in Attribute.__dict__:
            delattr(Attribute, name)
    Descriptor.__get__ = DESCRIPTOR_GET
    if "from_base" in Base.__dict__:
        del Base.from_base


@pytest.mark.usefixtures("restored_attribute_type")
@pytest.mark.parametrize("change", [_add_property, _delete_method, _method_to_value, _add_to_base, _replace_bases,
                                    _attribute_type_gains_methods, _attribute_type_loses_get,
                                    _plain_value_becomes_data_descriptor, _data_descriptor_becomes_plain_value,
                                    _non_data_descriptor_becomes_data_descriptor, _module_becomes_data_descriptor],
                         ids=lambda f: f.__name__.strip("_"))
def test_objects_built_after_a_class_change_see_the_class_as_it_is(change):
    class Changing(Base):
        attribute = Attribute()
        described = Descriptor()
        data = DataDescriptor()
        module = types.ModuleType("module")

        def method(self):
            pass

    first = [local_fields(Changing()) for _ in range(2)]  # the second may reuse what the first found
    before = reference_snapshot(Changing)
    change(Changing)
    after = reference_snapshot(Changing)
    assert after != before
    for fields in first + [local_fields(Changing()), local_fields(Changing())]:
        gets, dels, sets, listed = before if fields in first else after
        assert fields["_local_type_get_descriptors"] == gets
        assert fields["_local_type_del_descriptors"] == dels
        assert fields["_local_type_set_or_del_descriptors"] == dels
        assert fields["_local_type_set_descriptors"] == sets
        assert fields["_local_type_vars"] == listed


def test_many_classes_used_in_turn_each_build_their_own_objects():
    classes = [type(f"C{i}", (local,), {f"name{i}": property(lambda self: i), "shared": i}) for i in range(200)]  # noqa: B023 (never read)
    for _ in range(3):
        for cls in classes:
            fields = local_fields(cls())
            gets, dels, sets, listed = reference_snapshot(cls)
            assert fields["_local_type_get_descriptors"] == gets and fields["_local_type_set_descriptors"] == sets
            assert fields["_local_type_vars"] == listed


def test_a_class_at_a_freed_class_address_builds_its_own_objects():
    seen = {}
    for i in range(2000):
        cls = type("Reused", (local,), {f"only{i}": property(lambda self: i)})  # noqa: B023 (never read)
        fields = local_fields(cls())
        assert fields["_local_type_get_descriptors"] == reference_snapshot(cls)[0]
        seen[id(cls)] = seen.get(id(cls), 0) + 1
        del cls, fields
        gc.collect()
        if max(seen.values()) >= 3:
            return
    pytest.skip("no class was built at a freed class's address")


# A class that only a value of the class's attributes had is freed once the
# value's __class__ is assigned and the collector runs; building the next
# object must not read the freed class. Only the sanitizer build sees such a
# read, and aborts the child.
@pytest.mark.parametrize("kind, plain", [("object", "object"), ("types.ModuleType", "types.ModuleType")],
                         ids=["instance", "module"])
def test_a_class_that_a_value_left_is_not_read_when_the_next_object_is_built(kind, plain):
    result = run_python(f"""
        import gc, types, weakref
        from tarnix._local import local

        def make():
            class Left({kind}):
                def __get__(self, obj, owner=None):
                    return "Left.__get__"
            class Plain({plain}):
                pass
            value = Left("value") if {kind} is types.ModuleType else Left()
            class Owner(local):
                x = value
            return Owner, value, Plain, weakref.ref(Left)

        Owner, value, Plain, left = make()
        assert Owner().x == "Left.__get__"
        value.__class__ = Plain
        gc.collect()
        assert left() is None
        print(type(Owner().x).__name__)
    """)
    assert (result.returncode, result.stdout) == (0, "Plain\n"), result.stdout + result.stderr


# ---- class assignment -------------------------------------------------------


class Before(local):
    default = "Before"

    def __init__(self, *args, **kwargs):
        self.init = ("Before", args, kwargs)

    def method(self):
        return "Before"


class After(local):
    default = "After"

    def __init__(self, *args, **kwargs):
        self.init = ("After", args, kwargs)

    def method(self):
        return "After"

    @property
    def prop(self):
        return "After.prop"


def _assign_through_the_object(obj, cls):
    obj.__class__ = cls


def _assign_with_object_setattr(obj, cls):
    object.__setattr__(obj, "__class__", cls)


@pytest.mark.parametrize("assign", [_assign_through_the_object, _assign_with_object_setattr],
                         ids=["obj.__class__", "object.__setattr__"])
def test_class_assignment_makes_the_object_one_of_the_new_class(assign):
    obj = Before(1, k=2)
    obj.mine = "kept"
    # CPython decides whether the assignment is allowed (from 3.13 it is, for
    # two subclasses of the same layout), with its own message when it is not.
    expected = outcome(object.__setattr__, Before(), "__class__", After)
    assert (expected[0] == "ok") == (sys.version_info >= (3, 13))
    assert outcome(assign, obj, After) == expected
    if expected[0] != "ok":
        assert type(obj) is Before and obj.method() == "Before" and local_fields(obj)["_local_type"] is Before
        return
    # Accepted: in every greenlet the object is one of the new class, as a
    # fresh one would be, and the values stored so far stay.
    assert type(obj) is After
    assert (obj.method(), obj.default, obj.prop) == ("After", "After", "After.prop")
    assert (obj.mine, obj.init) == ("kept", ("Before", (1,), {"k": 2}))
    assert run_in_greenlet(lambda: (obj.init, obj.method())) == (("After", (1,), {"k": 2}), "After")
    fresh = local_fields(After())
    fields = local_fields(obj)
    for name in LOCAL_FIELDS[1:]:
        assert fields[name] == fresh[name], name
    # And back again.
    assign(obj, Before)
    assert (obj.method(), obj.default) == ("Before", "Before")
    assert outcome(getattr, obj, "prop") == (AttributeError, ("'Before' object has no attribute 'prop'",))
