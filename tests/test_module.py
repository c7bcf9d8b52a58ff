"""The module's surface after import."""

import builtins
import copy
import importlib
import os
import re
import shutil
import subprocess
import sys
import traceback

import greenlet
import pytest

import tarnix._local as mod
import tarnix._util

from conftest import SOURCE

# Module attributes in the order the import binds them. The module object
# itself already holds __package__ and __loader__ (as None) when it is made,
# so they keep their earlier places and are left out here.
BOUND_IN_ORDER = [
    "__file__",
    "__builtins__",
    "__pyx_capi__",
    "_wrefdict",
    "_greenlet_deleted",
    "_local_deleted",
    "_localimpl",
    "_localimpl_dict_entry",
    "local",
    "getcurrent",
    "greenlet_init",
    "__all__",
    "all_local_dicts_for_greenlet",
    "__new__",
    "import_c_accel",
    "__test__",
]


def test_module_attributes():
    assert mod.__all__ == ["local"]
    assert mod.getcurrent is greenlet.getcurrent
    assert mod.__builtins__ is builtins
    assert mod.__test__ == {}
    assert mod.greenlet_init() is None
    assert mod.import_c_accel is tarnix._util.import_c_accel
    for hidden in ("key_prefix", "_marker", "_local_attrs", "ref", "copy", "PYPY", "PY2"):
        assert not hasattr(mod, hidden)


def test_attributes_bound_in_order():
    names = list(vars(mod))
    assert [name for name in names if name in BOUND_IN_ORDER] == BOUND_IN_ORDER
    # The attributes a module object starts with come first.
    assert names[:5] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]


def test_no_other_attributes():
    expected = set(BOUND_IN_ORDER) | {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}
    assert set(vars(mod)) == expected


@pytest.mark.parametrize("hidden", ["_PYPY", "_greenlet_imported", "__path__", "__pyx_vtable__"])
def test_internal_names_are_not_attributes(hidden):
    assert not hasattr(mod, hidden)


def test_spec_attributes():
    assert mod.__name__ == "tarnix._local"
    assert mod.__package__ == "tarnix"
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__loader__ is mod.__spec__.loader
    assert mod.__doc__.startswith("Greenlet-local objects.")


def test_construction_hook_not_installed():
    # local is a static type and refuses the hook, which stays a module function.
    assert mod.local.__new__ is not mod.__new__
    assert not isinstance(mod.local.__dict__.get("__new__"), classmethod)


@pytest.mark.parametrize("cls", [mod._wrefdict, mod._greenlet_deleted, mod._local_deleted, mod._localimpl,
                                 mod._localimpl_dict_entry, mod.local], ids=lambda cls: cls.__name__)
def test_types_are_named_in_the_module(cls):
    assert cls.__module__ == "tarnix._local"
    assert getattr(mod, cls.__name__) is cls


@pytest.fixture
def module_removed():
    """Takes the module out of sys.modules and puts it back afterwards."""
    saved = sys.modules.pop("tarnix._local")
    yield
    sys.modules["tarnix._local"] = saved


def test_reimport_after_removal_is_the_same_module(module_removed):
    before = {name: getattr(mod, name) for name in BOUND_IN_ORDER}
    again = importlib.import_module("tarnix._local")
    assert again is mod
    assert sys.modules["tarnix._local"] is mod
    for name, value in before.items():
        assert getattr(again, name) is value, name


def test_reload_keeps_the_module():
    # reload() has importlib write __file__ again (an equal string); what the
    # module's own start-up made must stay untouched.
    before = {name: getattr(mod, name) for name in BOUND_IN_ORDER if name != "__file__"}
    assert importlib.reload(mod) is mod
    for name, value in before.items():
        assert getattr(mod, name) is value, name
    assert mod.__test__ == {}


def test_traceback_entries_can_name_the_cpp_line_too():
    support = sys.modules["_tarnix_runtime"]
    assert support.c_line_in_traceback is False

    def entry_name():
        try:
            mod._local_deleted(1, None, None)
        except TypeError as exc:
            return traceback.extract_tb(exc.__traceback__)[-1].name

    assert entry_name() == "tarnix._local._local_deleted.__init__"
    support.c_line_in_traceback = True
    try:
        with_line = entry_name()
    finally:
        support.c_line_in_traceback = False
    assert re.fullmatch(r"tarnix\._local\._local_deleted\.__init__ \(src/tarnix/local\.cpp:\d+\)", with_line)
    assert entry_name() == "tarnix._local._local_deleted.__init__"


def cpp_function_lines(name):
    """The first and last line of the definition of C++ function ``name`` in the module's source."""
    with open(os.path.join(os.path.dirname(__file__), "..", SOURCE), encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines, 1) if re.match(rf"^\S.*\b{name}\(.*\{{$", line))
    end = next(i for i, line in enumerate(lines[start:], start + 1) if line == "}")
    return start, end


def raise_in_new_greenlet(call):
    return greenlet.greenlet(call).switch()


# (C++ function that fails, a call that makes it fail)
FAILING_FUNCTIONS = {
    "local_deleted_init": lambda: mod._local_deleted(1, None, None),
    "greenlet_deleted_init": lambda: mod._greenlet_deleted(),
    "fill_entry": lambda: mod._localimpl_dict_entry(None, []),
    "local_getattro": lambda: mod.local().missing,
    "local_cinit": lambda: mod.local(1),
    "copy_table_entry": lambda: raise_in_new_greenlet(lambda: copy.copy(LOCAL)),
    "local_setattro": lambda: delattr(mod.local(), "missing"),
}


@pytest.mark.parametrize("cpp_function", sorted(FAILING_FUNCTIONS))
def test_cpp_line_in_traceback_lies_in_the_failing_function(cpp_function):
    failing = FAILING_FUNCTIONS[cpp_function]
    support = sys.modules["_tarnix_runtime"]
    support.c_line_in_traceback = True
    try:
        with pytest.raises(Exception) as info:
            failing()
    finally:
        support.c_line_in_traceback = False
    innermost = [entry.name for entry in traceback.extract_tb(info.value.__traceback__) if "(src/" in entry.name][-1]
    line = int(re.search(r":(\d+)\)$", innermost).group(1))
    start, end = cpp_function_lines(cpp_function)
    assert start < line < end, (innermost, cpp_function, start, end)


LOCAL = mod.local()


def exported_symbols(path):
    """The symbols that a shared object defines in its dynamic symbol table."""
    if not shutil.which("nm"):
        pytest.skip("nm (binutils) is needed to read the dynamic symbol table")
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True)
    return sorted(line.split()[-1] for line in listing.stdout.splitlines() if line.strip())


def test_the_module_exports_only_its_entry_point():
    # Anything more could be merged by the dynamic loader with a symbol of the
    # same name in another loaded object, a sibling built from the same header.
    assert exported_symbols(mod.__file__) == ["PyInit__local"]


def test_docstring_tutorial_runs_as_a_doctest():
    import doctest

    # The tutorial imports nothing of this module by name: it uses `local` as the module's own code would.
    results = doctest.testmod(mod, extraglobs={"local": mod.local}, optionflags=doctest.ELLIPSIS, report=False)
    assert results.attempted >= 25 and results.failed == 0


def test_docstring_history_names_no_release_of_this_package():
    # The package has had no releases the notes could refer to.
    assert "versionchanged" not in mod.__doc__ and "versionadded" not in mod.__doc__
    assert not re.search(r"\b\d+\.\d+(\.\d+)?(a|b|rc)\d+\b", mod.__doc__)
    assert "History of the implementation" in mod.__doc__
