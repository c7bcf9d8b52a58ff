"""The module's own function type: its attributes, binding, pickling and calls."""

import copy
import gc
import inspect
import pickle
import types
import weakref

import greenlet
import pytest

import tarnix._local as mod

from conftest import SOURCE, native_entries

ALL_LOCAL_DICTS_DOC = (
    "all_local_dicts_for_greenlet(greenlet greenlet)\n\n"
    "    Internal debug helper for getting the local values associated\n"
    "    with a greenlet. This is subject to change or removal at any time.\n\n"
    "    :return: A list of ((type, id), {}) pairs, where the first element\n"
    "      is the type and id of the local object and the second object is its\n"
    "      instance dictionary, as seen from this greenlet.\n\n"
    "    .. versionadded:: 0.1.0\n"
    "    "
)

# (attribute name, __name__, __qualname__, __doc__)
FUNCTIONS = [
    ("greenlet_init", "lambda", "<lambda>", None),
    ("all_local_dicts_for_greenlet", "all_local_dicts_for_greenlet", "all_local_dicts_for_greenlet",
     ALL_LOCAL_DICTS_DOC),
    ("__new__", "__new__", "__new__", "__new__(cls, *args, **kw)"),
]
FUNCTION_NAMES = [row[0] for row in FUNCTIONS]
# The functions that the module exposes under their own name, and so can be
# found again by pickle.
BY_NAME = ["all_local_dicts_for_greenlet", "__new__"]


def function(name):
    return getattr(mod, name)


def call_past_argument_check(arg):
    """Call all_local_dicts_for_greenlet; a refused argument raises TypeError.

    None passes the check and then fails as the listing reads its __dict__.
    """
    if arg is None:
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute '__dict__'"):
            mod.all_local_dicts_for_greenlet(arg)
        return None
    return mod.all_local_dicts_for_greenlet(arg)


@pytest.fixture
def restore_attributes():
    """Undo changes a test makes to the shared function objects."""
    saved = [(f, f.__name__, f.__qualname__, dict(f.__dict__)) for f in map(function, FUNCTION_NAMES)]
    yield
    for f, name, qualname, attrs in saved:
        f.__name__ = name
        f.__qualname__ = qualname
        f.__dict__.clear()
        f.__dict__.update(attrs)


@pytest.mark.parametrize("attr, name, qualname, doc", FUNCTIONS)
def test_identity_attributes(attr, name, qualname, doc):
    f = function(attr)
    assert type(f) is type(mod.all_local_dicts_for_greenlet)
    assert not isinstance(f, (types.FunctionType, types.BuiltinFunctionType))
    assert f.__name__ == name
    assert f.__qualname__ == qualname
    assert f.__doc__ == doc
    assert f.__module__ == "tarnix._local"
    assert f.__globals__ is vars(mod)
    for none_attr in ("__defaults__", "__kwdefaults__", "__closure__", "__self__"):
        assert getattr(f, none_attr) is None, none_attr


@pytest.mark.parametrize("attr", FUNCTION_NAMES)
def test_annotations_are_one_dict_made_on_demand(attr):
    f = function(attr)
    annotations = f.__annotations__
    assert type(annotations) is dict and annotations == {}
    assert f.__annotations__ is annotations


@pytest.mark.parametrize("attr", FUNCTION_NAMES)
def test_dict_holds_function_attributes(attr, restore_attributes):
    f = function(attr)
    assert type(f.__dict__) is dict
    f.marker = 1
    assert f.__dict__["marker"] == 1
    f.__dict__["other"] = 2
    assert f.other == 2


# (attribute, co_name, first line, varnames, argcount, flags without CO_NOFREE)
CODE = [
    ("all_local_dicts_for_greenlet", "all_local_dicts_for_greenlet", 179, ("greenlet",), 1,
     inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS),
    ("__new__", "__new__", 574, ("cls", "args", "kw", "self"), 1,
     inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS | inspect.CO_VARARGS | inspect.CO_VARKEYWORDS),
]


@pytest.mark.parametrize("attr, name, first_line, varnames, argcount, flags", CODE)
def test_code_object_describes_signature(attr, name, first_line, varnames, argcount, flags):
    code = function(attr).__code__
    assert isinstance(code, types.CodeType)
    assert code.co_filename == SOURCE
    assert code.co_name == name
    assert code.co_firstlineno == first_line
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_argcount == argcount
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_flags & ~inspect.CO_NOFREE == flags
    assert code.co_code == b""


def test_greenlet_init_has_no_code_object():
    assert mod.greenlet_init.__code__ is None


@pytest.mark.parametrize("attr, signature", [
    ("all_local_dicts_for_greenlet", "(greenlet)"),
    ("__new__", "(cls, *args, **kw)"),
])
def test_introspection_finds_signature(attr, signature):
    assert str(inspect.signature(function(attr))) == signature


@pytest.mark.parametrize("field, message", [
    ("__name__", "__name__ must be set to a string object"),
    ("__qualname__", "__qualname__ must be set to a string object"),
])
@pytest.mark.parametrize("attr", FUNCTION_NAMES)
def test_names_accept_only_strings(attr, field, message, restore_attributes):
    f = function(attr)
    before = getattr(f, field)
    for bad in (None, 1, b"bytes"):
        with pytest.raises(TypeError) as info:
            setattr(f, field, bad)
        assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        delattr(f, field)
    assert str(info.value) == message
    assert getattr(f, field) == before
    setattr(f, field, "renamed")
    assert getattr(f, field) == "renamed"


def test_binds_through_instance_like_python_function():
    f = mod.all_local_dicts_for_greenlet

    class Holder:
        check = f

    holder = Holder()
    assert Holder.check is f
    assert Holder.__dict__["check"] is f
    assert f.__get__(None, Holder) is f
    bound = holder.check
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is f and bound.__self__ is holder
    # The instance arrives as the argument, and is refused by its type check.
    for call in (lambda: holder.check(), lambda: bound(), lambda: f.__get__(holder, Holder)()):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == (
            "Argument 'greenlet' has incorrect type (expected greenlet.greenlet, got Holder)"
        )


def test_bound_no_argument_function_counts_the_instance():
    class Holder:
        init = mod.greenlet_init

    assert Holder.init() is None
    with pytest.raises(TypeError) as info:
        Holder().init()
    assert str(info.value) == "lambda() takes no arguments (1 given)"


@pytest.mark.parametrize("attr", BY_NAME)
def test_reduce_names_the_module_attribute(attr):
    assert function(attr).__reduce__() == attr


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("attr", BY_NAME)
def test_pickled_by_reference(attr, protocol):
    f = function(attr)
    data = pickle.dumps(f, protocol)
    assert b"tarnix._local" in data
    assert pickle.loads(data) is f


@pytest.mark.parametrize("attr", BY_NAME)
def test_copies_are_the_function_itself(attr):
    f = function(attr)
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f


@pytest.mark.parametrize("attr", FUNCTION_NAMES)
def test_weakly_referenceable(attr):
    f = function(attr)
    ref = weakref.ref(f)
    assert ref() is f
    assert weakref.getweakrefs(f)[0] is ref


def test_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (type(mod.greenlet_init),), {})


@pytest.mark.parametrize("attr", FUNCTION_NAMES)
def test_tracked_by_collector(attr):
    f = function(attr)
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    assert any(r is vars(mod) for r in referents)


def test_cycle_through_function_dict_is_collected(fresh_python):
    # Function objects of a successful import live as long as the process, so
    # the cycle is built from the functions of an import that failed and was
    # then retried: nothing but the cycle holds them any more.
    out = fresh_python("""
        import gc, importlib.util, sys, weakref
        sys.modules["tarnix._util"] = None
        spec = importlib.util.find_spec("tarnix._local")
        first = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(first)
        except ImportError:
            pass
        else:
            raise SystemExit("the import should have failed")
        del sys.modules["tarnix._local"], sys.modules["tarnix._util"]
        refs = []
        for name in ("greenlet_init", "all_local_dicts_for_greenlet", "__new__"):
            f = getattr(first, name)
            f.__dict__["self"] = f
            refs.append(weakref.ref(f))
        del f, first
        import tarnix._local
        gc.collect()
        print([r() is None for r in refs])
    """)
    assert out.split() == ["[True,", "True,", "True]"]


# (function, args, kwargs, message)
BAD_CALLS = [
    ("greenlet_init", (1,), {}, "lambda() takes no arguments (1 given)"),
    ("greenlet_init", (1, 2), {}, "lambda() takes no arguments (2 given)"),
    ("greenlet_init", (), {"x": 1}, "lambda() takes no keyword arguments"),
    ("all_local_dicts_for_greenlet", (), {}, "all_local_dicts_for_greenlet() takes exactly one argument (0 given)"),
    ("all_local_dicts_for_greenlet", (None, None), {},
     "all_local_dicts_for_greenlet() takes exactly one argument (2 given)"),
    ("all_local_dicts_for_greenlet", (), {"greenlet": None},
     "all_local_dicts_for_greenlet() takes no keyword arguments"),
    ("all_local_dicts_for_greenlet", (None,), {"greenlet": None},
     "all_local_dicts_for_greenlet() takes no keyword arguments"),
]


@pytest.mark.parametrize("attr, args, kwargs, message", BAD_CALLS)
def test_call_argument_messages(attr, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        function(attr)(*args, **kwargs)
    assert str(info.value) == message


def test_greenlet_init_returns_none():
    assert mod.greenlet_init() is None


@pytest.mark.parametrize("arg, type_name", [(1, "int"), ("greenlet", "str"), (greenlet.greenlet, "type")])
def test_greenlet_argument_check_refuses(arg, type_name):
    with pytest.raises(TypeError) as info:
        mod.all_local_dicts_for_greenlet(arg)
    assert str(info.value) == (
        "Argument 'greenlet' has incorrect type (expected greenlet.greenlet, got %s)" % type_name
    )
    assert native_entries(info.value) == [("tarnix._local.all_local_dicts_for_greenlet", SOURCE)]


class GreenletSubclass(greenlet.greenlet):
    pass


@pytest.mark.parametrize("make", [
    lambda: None,
    greenlet.getcurrent,
    greenlet.greenlet,
    GreenletSubclass,
], ids=["None", "current", "greenlet", "subclass"])
def test_greenlet_argument_check_accepts(make):
    call_past_argument_check(make())


class Target:
    pass


# (args, kwargs, message): refused before any object is made
NEW_BAD_ARGUMENTS = [
    ((), {}, "__new__() takes at least 1 positional argument (0 given)"),
    ((), {"x": 1}, "__new__() takes at least 1 positional argument (0 given)"),
    ((Target,), {"cls": Target}, "__new__() got multiple values for keyword argument 'cls'"),
    ((Target, Target, 1), {"cls": Target}, "__new__() got multiple values for keyword argument 'cls'"),
]


@pytest.mark.parametrize("args, kwargs, message", NEW_BAD_ARGUMENTS)
def test_new_argument_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        mod.__new__(*args, **kwargs)
    assert str(info.value) == message
    assert native_entries(info.value) == [("tarnix._local.__new__", SOURCE)]


def test_new_refuses_non_string_keywords():
    with pytest.raises(TypeError) as info:
        mod.__new__(Target, **{1: 2})
    assert str(info.value) == "__new__() keywords must be strings"


@pytest.mark.parametrize("kwargs", [{}, {"cls": Target}], ids=["positional", "keyword"])
def test_new_passes_cls_to_super(kwargs):
    # Target is no subclass of local, so super() refuses it: proof that the
    # argument reached the creation step, whose error carries the entry.
    args = () if kwargs else (Target,)
    with pytest.raises(TypeError) as info:
        mod.__new__(*args, **kwargs)
    assert "super(type, obj)" in str(info.value)
    assert native_entries(info.value) == [("tarnix._local.__new__", SOURCE)]
