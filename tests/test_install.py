"""The installed package: what it ships, and the interpreters it refuses."""

import glob
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tarnix
import tarnix._local

from conftest import FREE_THREADED, run_python

PACKAGE = os.path.dirname(tarnix.__file__)


def test_headers_of_the_c_level_interface_ship_without_sources():
    include = tarnix.get_include()
    assert os.path.isfile(os.path.join(include, "_local.hpp"))
    shipped = {os.path.relpath(path, include) for path in glob.glob(os.path.join(include, "**", "*"), recursive=True)}
    assert not [name for name in shipped if name.endswith(".cpp")]
    # Every header that _local.hpp includes from the package is there too
    # (the client in tests/capi builds against this folder alone).
    assert {"runtime/capi.hpp", "runtime/ref.hpp", "runtime/traceback.hpp"} <= shipped
    assert {"py.typed", "_local.pyi"} <= shipped


def copy_of_package(tmp_path, rename_core_to=None):
    target = tmp_path / "tarnix"
    shutil.copytree(PACKAGE, target, ignore=shutil.ignore_patterns("__pycache__"))
    if rename_core_to:
        (core,) = target.glob("_local.*.so")
        core.rename(target / rename_core_to)
    return tmp_path


def import_from(path, code="import tarnix._local"):
    return run_python("import sys; sys.path.insert(0, %r)\n%s" % (str(path), code))


def test_core_built_for_another_cpython_is_named_in_the_error(tmp_path):
    other = "_local.cpython-38-x86_64-linux-gnu.so"
    result = import_from(copy_of_package(tmp_path, rename_core_to=other))
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tarnix._local in ")
    assert "built for another interpreter (%s), not for CPython %d.%d" % ((other,) + sys.version_info[:2]) in last
    assert sysconfig.get_config_var("EXT_SUFFIX") in last


def test_a_copy_of_the_package_imports_from_its_own_folder(tmp_path):
    # The control for the test above: only the renaming made it fail.
    path = copy_of_package(tmp_path)
    result = import_from(path, "import tarnix._local; print(tarnix._local.__file__)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(str(path))


free_threaded_only = pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded build's interpreter lock")


@free_threaded_only
def test_free_threaded_cpython_turns_the_lock_on_to_import_the_core():
    # The module declares no Py_mod_gil, so CPython turns the lock on when it
    # loads it (with a warning of its own) and keeps it on.
    result = run_python(
        """
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            before = sys._is_gil_enabled()
            import tarnix._local, greenlet  # the core first: greenlet may need the lock too
        obj = tarnix._local.local()
        obj.x = 1
        seen = greenlet.greenlet(lambda: hasattr(obj, "x")).switch()
        print(before, sys._is_gil_enabled(), seen, obj.x)
        print(sorted(str(w.message).split(",")[0] for w in caught if w.category is RuntimeWarning))
        """
    )
    assert result.returncode == 0, result.stderr
    states, warned = result.stdout.splitlines()
    assert states == "False True False 1"
    assert warned == str(["The global interpreter lock (GIL) has been enabled to load module 'tarnix._local'"])


@free_threaded_only
@pytest.mark.parametrize("options, environment", [(["-X", "gil=0"], {}), ([], {"PYTHON_GIL": "0"})],
                         ids=["-X gil=0", "PYTHON_GIL=0"])
def test_free_threaded_cpython_kept_without_the_lock_is_refused(options, environment):
    done = subprocess.run([sys.executable, *options, "-c", "import tarnix._local"], capture_output=True, text=True,
                          env=dict(os.environ, **environment), timeout=120)
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == (
        "ImportError: tarnix._local relies on the global interpreter lock (GIL), which this free-threaded CPython "
        "keeps off (PYTHON_GIL=0 or -X gil=0): run without that setting, or with PYTHON_GIL=1 or -X gil=1, and "
        "CPython turns the GIL on when it imports tarnix._local"
    )


def test_importing_the_core_loads_no_heavy_standard_modules():
    # Every `import tarnix` runs the interpreter checks; they must not pull
    # in modules that cost more than the core itself.
    result = run_python(
        """
        import sys
        before = set(sys.modules)
        import tarnix._local
        print(sorted({"typing", "sysconfig", "importlib.machinery"} & (set(sys.modules) - before)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_public_names_load_the_core_on_first_use():
    result = run_python(
        """
        import sys
        import tarnix
        print("tarnix._local" in sys.modules)
        from tarnix import all_local_dicts_for_greenlet, local
        import tarnix._local as core
        print(local is core.local, all_local_dicts_for_greenlet is core.all_local_dicts_for_greenlet)
        print(sorted({"local", "all_local_dicts_for_greenlet", "get_include"} - set(dir(tarnix))))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == ["False", "True True", "[]"]


def test_star_import_gives_the_public_names():
    namespace = {}
    exec("from tarnix import *", namespace)
    assert {"local", "all_local_dicts_for_greenlet", "get_include"} <= set(namespace)
    assert namespace["local"] is tarnix._local.local


def test_unknown_names_raise_attribute_error():
    with pytest.raises(AttributeError, match="^module 'tarnix' has no attribute 'nonexistent'$"):
        tarnix.nonexistent  # noqa: B018
    with pytest.raises(ImportError, match="cannot import name 'nonexistent' from 'tarnix'"):
        exec("from tarnix import nonexistent", {})


def test_version_is_the_installed_distribution_s():
    assert re.fullmatch(r"\d+\.\d+\.\d+((a|b|rc)\d+)?", tarnix.__version__)
    assert tarnix.__version__ == importlib.metadata.version("tarnix")
