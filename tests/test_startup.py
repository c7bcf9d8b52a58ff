"""Import-time behaviour that needs a process of its own."""

import json
import textwrap
import types
import weakref

import greenlet
import pytest

from conftest import FREE_THREADED, NATIVE_SOURCES, SOURCE

DECLARATIONS = NATIVE_SOURCES[1]
# The greenlet record of the header the module was compiled against is what
# the real greenlet type allocates.
GREENLET_SIZE = greenlet.greenlet.__basicsize__
# An object's header, which a free-threaded build makes larger (32 bytes).
HEADER_SIZE = object.__basicsize__
INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

# Loaded into every child before anything is faked, so that reporting does
# not depend on the modules a test replaces.
PRELUDE = """
import importlib, importlib.machinery, importlib.util, json, sys, traceback, types, warnings

def outcome(call):
    try:
        value = call()
    except BaseException as exc:
        return {
            "error": type(exc).__name__,
            "message": str(exc),
            "entries": [[e.name, e.filename, e.lineno] for e in traceback.extract_tb(exc.__traceback__)
                        if e.filename.startswith("src/")],
        }
    return {"error": None, "value": repr(value)}

def import_local():
    return importlib.import_module("tarnix._local")

def report(**values):
    print(json.dumps(values))
"""


def run(fresh_python, code, *args):
    # A free-threaded build warns when an import turns the interpreter lock
    # on, which -X gil=1 has done from the start: the warnings that these
    # tests see are then the module's own. test_install checks that import.
    if FREE_THREADED:
        args = ("-X", "gil=1") + args
    return json.loads(fresh_python(PRELUDE + textwrap.dedent(code), *args).splitlines()[-1])


def test_import_issues_no_warning_and_leaves_compat_alone(fresh_python):
    result = run(fresh_python, """
        import tarnix._local
        report(compat="tarnix._compat" in sys.modules, test=tarnix._local.__test__)
    """, "-W", "error")
    assert result == {"compat": False, "test": {}}


# (fake tarnix._util source, error type, message, line of the entry)
BODY_FAILURES = [
    ("None", "ModuleNotFoundError", "import of tarnix._util halted; None in sys.modules", 604),
    ("types.ModuleType('tarnix._util')", "ImportError", "cannot import name import_c_accel", 604),
    ("types.SimpleNamespace(import_c_accel=lambda globs, name: 1 / 0)", "ZeroDivisionError", "division by zero", 605),
]


@pytest.mark.parametrize("fake, error, message, line", BODY_FAILURES, ids=["None", "missing name", "raises"])
def test_failed_body_leaves_module_importable(fresh_python, fake, error, message, line):
    result = run(fresh_python, """
        sys.modules["tarnix._util"] = %s
        first = outcome(import_local)
        left_behind = "tarnix._local" in sys.modules
        # A second attempt runs the whole start-up again and fails the same way.
        spec = importlib.util.find_spec("tarnix._local")
        retried = importlib.util.module_from_spec(spec)
        second = outcome(lambda: spec.loader.exec_module(retried))
        del sys.modules["tarnix._local"], sys.modules["tarnix._util"]
        final = outcome(import_local)
        module = sys.modules["tarnix._local"]
        import tarnix._util
        report(first=first, second=second, left_behind=left_behind, final=final["error"],
               new_object=module is not retried, test=module.__test__,
               accel=module.import_c_accel is tarnix._util.import_c_accel)
    """ % fake)
    expected = {"error": error, "message": message, "entries": [["init tarnix._local", SOURCE, line]]}
    assert result == {
        "first": expected, "second": expected, "left_behind": False, "final": None,
        "new_object": True, "test": {}, "accel": True,
    }


def test_import_c_accel_gets_module_dict_and_name(fresh_python):
    result = run(fresh_python, """
        calls = []
        sys.modules["tarnix._util"] = types.SimpleNamespace(import_c_accel=lambda *args: calls.append(args))
        module = import_local()
        (globs, name), = calls
        report(same_dict=globs is vars(module), name=name, bound=module.import_c_accel is not None)
    """)
    assert result == {"same_dict": True, "name": "tarnix._local", "bound": True}


def fake_greenlet_type(size):
    """Source of a class whose instances take ``size`` bytes (an object's header plus slots)."""
    return "type('greenlet', (), {'__slots__': tuple('s%%d' %% i for i in range(%d))})" % ((size - HEADER_SIZE) // 8)


GREENLET_FAKE = """
    import greenlet as real
    fake = types.ModuleType("greenlet")
    fake.greenlet = %s
    # The rest of the import binds the real library through these.
    fake.getcurrent = real.getcurrent
    fake._C_API = real._C_API
    sys.modules["greenlet"] = fake
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = outcome(import_local)
    sys.modules["greenlet"] = real
    # A failed import is retried from the start; one that worked stays as it was.
    second = outcome(import_local)
    module = sys.modules["tarnix._local"]
    report(first=first, second=second["error"], getcurrent=module.getcurrent is real.getcurrent,
           warnings=sorted({(w.category.__name__, str(w.message)) for w in caught}))
"""


def size_message(actual):
    return (
        "greenlet.greenlet size changed, may indicate binary incompatibility. "
        "Expected %d from C header, got %d from PyObject" % (GREENLET_SIZE, actual)
    )


@pytest.mark.parametrize("size", [HEADER_SIZE, GREENLET_SIZE - 8], ids=["object", "one word short"])
def test_smaller_greenlet_type_is_refused(fresh_python, size):
    result = run(fresh_python, GREENLET_FAKE % fake_greenlet_type(size))
    assert result == {
        "first": {"error": "ValueError", "message": size_message(size),
                  "entries": [["init tarnix._local", DECLARATIONS, 17]]},
        "second": None, "getcurrent": True, "warnings": [],
    }


@pytest.mark.parametrize("size, warns", [(GREENLET_SIZE, False), (GREENLET_SIZE + 8, True), (GREENLET_SIZE + 64, True)],
                         ids=["header size", "one word more", "larger"])
def test_equal_or_larger_greenlet_type_imports(fresh_python, size, warns):
    result = run(fresh_python, GREENLET_FAKE % fake_greenlet_type(size))
    assert result["first"]["error"] is None
    assert result["warnings"] == ([["RuntimeWarning", size_message(size)]] if warns else [])
    assert result["second"] is None and result["getcurrent"]


def test_larger_greenlet_type_fails_when_warnings_are_errors(fresh_python):
    size = GREENLET_SIZE + 8
    code = GREENLET_FAKE.replace('warnings.simplefilter("always")', 'warnings.simplefilter("error", RuntimeWarning)')
    result = run(fresh_python, code % fake_greenlet_type(size))
    assert result == {
        "first": {"error": "RuntimeWarning", "message": size_message(size),
                  "entries": [["init tarnix._local", DECLARATIONS, 17]]},
        "second": None, "getcurrent": True, "warnings": [],
    }


def test_larger_greenlet_type_fails_under_error_option(fresh_python):
    size = GREENLET_SIZE + 8
    code = GREENLET_FAKE.replace('warnings.simplefilter("always")', "pass")
    result = run(fresh_python, code % fake_greenlet_type(size), "-W", "error::RuntimeWarning")
    assert result["first"] == {"error": "RuntimeWarning", "message": size_message(size),
                               "entries": [["init tarnix._local", DECLARATIONS, 17]]}


def test_greenlet_attribute_that_is_no_type(fresh_python):
    result = run(fresh_python, GREENLET_FAKE % "real.getcurrent")
    assert result == {
        "first": {"error": "TypeError", "message": "greenlet.greenlet is not a type object",
                  "entries": [["init tarnix._local", DECLARATIONS, 17]]},
        "second": None, "getcurrent": True, "warnings": [],
    }


# (module, attribute, replacement source, error, message)
SIBLING_FAILURES = [
    ("weakref", "ref", "42", "TypeError", "weakref.ref is not a type object"),
    ("types", "CodeType", "42", "TypeError", "types.CodeType is not a type object"),
    ("types", "FrameType", "len", "TypeError", "types.FrameType is not a type object"),
    ("types", "CodeType", "type('CodeType', (), {'__slots__': ()})", "ValueError",
     "types.CodeType size changed, may indicate binary incompatibility. "
     "Expected %d from C header, got %d from PyObject" % (types.CodeType.__basicsize__, HEADER_SIZE)),
    ("weakref", "ref", "type('ref', (), {'__slots__': ()})", "ValueError",
     "weakref.ref size changed, may indicate binary incompatibility. "
     "Expected %d from C header, got %d from PyObject" % (weakref.ref.__basicsize__, HEADER_SIZE)),
]


@pytest.mark.parametrize("module, attr, fake, error, message", SIBLING_FAILURES,
                         ids=["ref", "CodeType", "FrameType", "small CodeType", "small ref"])
def test_types_the_module_relies_on_are_checked(fresh_python, module, attr, fake, error, message):
    result = run(fresh_python, f"""
        import {module} as real
        fake = types.ModuleType("{module}")
        fake.__dict__.update(vars(real))
        fake.{attr} = {fake}
        sys.modules["{module}"] = fake
        first = outcome(import_local)
        sys.modules["{module}"] = real
        second = outcome(import_local)
        report(first=first, second=second["error"])
    """)
    first = result["first"]
    assert (first["error"], first["message"]) == (error, message)
    assert [entry[:2] for entry in first["entries"]] == [["init tarnix._local", SOURCE]]
    assert result["second"] is None


SUBINTERPRETER_IMPORT = """
try:
    import tarnix._local
except ImportError as exc:
    result = "ImportError: " + str(exc)
else:
    result = "imported"
with open(PATH, "w") as out:
    out.write(result)
"""


@pytest.mark.parametrize("first_fails", [False, True], ids=["after import", "after failed import"])
def test_second_interpreter_is_refused(fresh_python, first_fails):
    pytest.importorskip("_testcapi")
    result = run(fresh_python, """
        import _testcapi, tempfile
        if FIRST_FAILS:
            sys.modules["tarnix._util"] = None
            assert outcome(import_local)["error"] == "ModuleNotFoundError"
            del sys.modules["tarnix._util"]
        else:
            import_local()
        # The sub-interpreter has streams of its own, so it reports through a file.
        with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
            status = _testcapi.run_in_subinterp(SUBINTERPRETER_IMPORT.replace("PATH", repr(out.name)))
            seen = out.read()
        after = outcome(import_local)
        report(status=status, seen=seen, after=after["error"])
    """.replace("FIRST_FAILS", repr(first_fails)).replace("SUBINTERPRETER_IMPORT", repr(SUBINTERPRETER_IMPORT)))
    assert result == {"status": 0, "seen": "ImportError: " + INTERPRETER_CHANGE, "after": None}


def test_create_step_for_plain_spec(fresh_python):
    result = run(fresh_python, """
        import _imp
        spec = importlib.util.find_spec("tarnix._local")
        module = _imp.create_dynamic(spec)
        report(names=list(vars(module)), file=module.__file__ == spec.origin, loader=module.__loader__ is spec.loader,
               package=module.__package__, registered="tarnix._local" in sys.modules)
    """)
    # Made but not yet run: what a new module object has, plus the copied import-spec attributes.
    assert result == {
        "names": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"],
        "file": True, "loader": True, "package": "tarnix", "registered": False,
    }


def test_create_step_for_package_spec(fresh_python):
    result = run(fresh_python, """
        import _imp
        found = importlib.util.find_spec("tarnix._local")
        spec = importlib.machinery.ModuleSpec("tarnix._local", found.loader, origin=found.origin, is_package=True)
        spec.submodule_search_locations.append("somewhere")
        module = _imp.create_dynamic(spec)
        report(path=module.__path__, same=module.__path__ is spec.submodule_search_locations,
               package=module.__package__)
    """)
    assert result == {"path": ["somewhere"], "same": True, "package": "tarnix._local"}


def test_create_step_skips_missing_spec_attributes(fresh_python):
    result = run(fresh_python, """
        import _imp
        origin = importlib.util.find_spec("tarnix._local").origin
        module = _imp.create_dynamic(types.SimpleNamespace(name="tarnix._local", origin=origin))
        report(names=list(vars(module)), loader=module.__loader__, package=module.__package__,
               file=module.__file__ == origin)
    """)
    assert result == {
        "names": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"],
        "loader": None, "package": None, "file": True,
    }


@pytest.mark.parametrize("attribute", ["loader", "parent", "submodule_search_locations"])
def test_create_step_passes_on_other_spec_errors(fresh_python, attribute):
    result = run(fresh_python, """
        import _imp
        origin = importlib.util.find_spec("tarnix._local").origin

        class Spec:
            name = "tarnix._local"
            loader = parent = submodule_search_locations = None

        def broken(self):
            raise LookupError("spec attribute")

        setattr(Spec, %r, property(broken))
        Spec.origin = origin
        report(create=outcome(lambda: _imp.create_dynamic(Spec())), later=outcome(import_local)["error"])
    """ % attribute)
    assert result == {"create": {"error": "LookupError", "message": "spec attribute", "entries": []}, "later": None}


def test_exec_step_runs_once_per_process(fresh_python):
    result = run(fresh_python, """
        import _imp
        spec = importlib.util.find_spec("tarnix._local")
        first, other = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        report(
            distinct=first is not other,
            registered=sys.modules.get("tarnix._local") is first,
            ready=first.__test__ == {} and hasattr(first, "local"),
            again=outcome(lambda: _imp.exec_dynamic(first)),
            created=_imp.create_dynamic(spec) is first,
            other=outcome(lambda: _imp.exec_dynamic(other)),
            imported=import_local() is first,
        )
    """)
    assert result == {
        "distinct": True, "registered": True, "ready": True,
        "again": {"error": None, "value": "0"},
        "created": True,
        "other": {"error": "RuntimeError",
                  "message": "Module '_local' has already been imported. Re-initialisation is not supported.",
                  "entries": []},
        "imported": True,
    }


@pytest.mark.parametrize("capsule, message", [
    (None, "module 'greenlet' has no attribute '_C_API'"),
    ("__import__('datetime').datetime_CAPI", 'PyCapsule_Import "greenlet._C_API" is not valid'),
], ids=["missing", "other capsule"])
def test_import_needs_greenlet_interface_table(fresh_python, capsule, message):
    result = run(fresh_python, """
        import greenlet as real
        fake = types.ModuleType("greenlet")
        fake.greenlet, fake.getcurrent = real.greenlet, real.getcurrent
        if CAPSULE is not None:
            fake._C_API = CAPSULE
        sys.modules["greenlet"] = fake
        first = outcome(import_local)
        sys.modules["greenlet"] = real
        # The binding is tried again by the next import.
        report(first=first, second=outcome(import_local)["error"])
    """.replace("CAPSULE", capsule or "None"))
    first = result["first"]
    assert (first["error"], first["message"]) == ("AttributeError", message)
    assert [entry[:2] for entry in first["entries"]] == [["init tarnix._local", SOURCE]]
    assert result["second"] is None


# The builtin is missing only while the exec step runs: newer CPythons' own
# import machinery needs several of them.
@pytest.mark.parametrize("name", ["__import__", "object", "classmethod", "id", "super"])
def test_missing_builtin_fails_import(fresh_python, name):
    result = run(fresh_python, """
        import _imp, builtins, tarnix
        module = _imp.create_dynamic(importlib.util.find_spec("tarnix._local"))
        saved = builtins.NAME

        def exec_without_builtin():
            del builtins.NAME
            try:
                _imp.exec_dynamic(module)
            finally:
                builtins.NAME = saved

        first = outcome(exec_without_builtin)
        sys.modules.pop("tarnix._local", None)
        report(first=first, second=outcome(import_local)["error"])
    """.replace("NAME", name))
    first = result["first"]
    assert (first["error"], first["message"]) == ("NameError", "name '%s' is not defined" % name)
    assert [entry[:2] for entry in first["entries"]] == [["init tarnix._local", SOURCE]]
    assert result["second"] is None


# Finds where the import keeps its function type for other modules built the
# same way, so that a later process can plant something else there first.
FIND_SHARED_TYPE = """
    module = import_local()
    shared = type(module.greenlet_init)
    report(places=[[name, attr] for name, mod in list(sys.modules.items()) if mod is not None and name != "__main__"
                   for attr, value in vars(mod).items() if value is shared])
"""


@pytest.mark.parametrize("planted", ["42", "type('impostor', (), {})"], ids=["not a type", "wrong size"])
def test_shared_function_type_is_checked(fresh_python, planted):
    places = run(fresh_python, FIND_SHARED_TYPE)["places"]
    assert len(places) == 1
    (module_name, attr), = places
    result = run(fresh_python, """
        holder = sys.modules.setdefault(MODULE, types.ModuleType(MODULE))
        setattr(holder, ATTR, PLANTED)
        first = outcome(import_local)
        delattr(holder, ATTR)
        second = outcome(import_local)
        module = sys.modules["tarnix._local"]
        report(first=first, second=second["error"], stored=getattr(holder, ATTR) is type(module.greenlet_init))
    """.replace("MODULE", repr(module_name)).replace("ATTR", repr(attr)).replace("PLANTED", planted))
    assert result["first"]["error"] == "TypeError"
    assert result["second"] is None and result["stored"] is True
