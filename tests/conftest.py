"""Shared fixtures: running code in a new greenlet, thread or interpreter."""

import gc
import importlib
import os
import subprocess
import sys
import sysconfig
import textwrap
import threading
import traceback

import greenlet
import pytest

import fields

# The readers of the module's private fields live in fields.py, which child
# interpreters import too; the tests take them from here.
from fields import (  # noqa: F401
    LOCAL_FIELDS,
    REGISTRY_FIELDS,
    entry_parts,
    local_fields,
    registry_dicts,
    registry_of,
    registry_parts,
    traversed_fields,
    with_readers,
)

# A free-threaded build (3.13t): the module runs there with the interpreter
# lock on, which CPython turns on when it imports it. The tests that allow
# for what else such a build does differently say why where they do.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def run_in_greenlet(func, *args, **kwargs):
    """Run ``func`` to completion in a new greenlet and return its result."""
    return greenlet.greenlet(func).switch(*args, **kwargs)


def run_in_thread(func, *args, **kwargs):
    """Run ``func`` in a new thread, wait for it, return its result or raise its error."""
    outcome = {}

    def target():
        try:
            outcome["result"] = func(*args, **kwargs)
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def run_python(code, *args, argv=()):
    """Run ``code`` in a fresh interpreter process, with interpreter options
    ``args`` and ``sys.argv[1:]`` ``argv``; return the completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code), *argv],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def fresh_python():
    """A runner for code that must see the module's import from the start."""

    def run(code, *args):
        result = run_python(code, *args)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    return run


# Entries that the compiled module adds to a traceback name its sources by
# their path inside the project, which Python-level frames never do.
SOURCE = "src/tarnix/local.cpp"
NATIVE_SOURCES = (SOURCE, "src/tarnix/_local.hpp")


def tb_entries(exc):
    """Every traceback entry of ``exc``, outermost first: (function name, file)."""
    return [(entry.name, entry.filename) for entry in traceback.extract_tb(exc.__traceback__)]


def tb_names(exc):
    """The function names of ``exc``'s traceback entries, outermost first."""
    return [name for name, _ in tb_entries(exc)]


def native_entries(exc):
    """The compiled module's traceback entries of ``exc``: (function name, file)."""
    return [
        (entry.name, entry.filename)
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.filename in NATIVE_SOURCES
    ]


@pytest.fixture(scope="session")
def capi_client():
    """The test-only compiled client of the C-level interface, with its imports done."""
    return fields.capi_client()


@pytest.fixture(scope="session")
def floor():
    """The benchmarks' floor module (bench/floor), built (or found up to date) for this interpreter."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, os.path.join(root, "bench", "floor", "build.py")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    folder = os.path.join(root, "bench", "floor", "lib", variant)
    sys.path.insert(0, folder)
    try:
        return importlib.import_module("_floor")
    finally:
        sys.path.remove(folder)


# ---- helpers for local objects ----

KEY_PREFIX = "_tarnix_local_localimpl_"


def reference_snapshot(cls):
    """The name snapshots as the Python-level steps give them: (get, delete, set, vars)."""
    gets, dels, sets = set(), set(), set()
    mro = cls.mro()
    for name in dir(cls):
        attribute = next(c.__dict__[name] for c in mro if name in c.__dict__)
        kind = type(attribute)
        for found, method in ((gets, "__get__"), (dels, "__delete__"), (sets, "__set__")):
            if hasattr(kind, method):
                found.add(name)
    return gets, dels, sets, set(dir(cls))


def registry_key(registry):
    """The name under which greenlets refer to ``registry`` in their ``__dict__``."""
    return KEY_PREFIX + str(id(registry))


def registry_keys(glet):
    """The registry keys that a greenlet's own ``__dict__`` holds."""
    return sorted(k for k in glet.__dict__ if isinstance(k, str) and k.startswith(KEY_PREFIX))


def park(func, *args, cls=None):
    """Start a greenlet that runs ``func(*args)`` and then waits, suspended.

    Returns the greenlet and what ``func`` returned. Switching to the greenlet
    again (``glet.switch()``) lets it finish. While it waits, its frame keeps
    neither ``func``, its arguments nor the greenlet itself alive (only the
    result), so objects passed in can die meanwhile, and dropping the caller's
    reference frees (and kills) a plain greenlet.
    """
    cls = cls or greenlet.greenlet
    pending = [func, args]

    def body():
        call, call_args = pending
        pending.clear()
        result = [call(*call_args)]
        del call, call_args
        greenlet.getcurrent().parent.switch(result.pop())

    glet = cls(body)
    return glet, glet.switch()


class Unraisables:
    """Collects what the interpreter reports as unraisable (callback errors)."""

    def __init__(self):
        self.reports = []

    def __call__(self, report):
        self.reports.append((report.exc_type, report.exc_value, report.object))


@pytest.fixture
def unraisables():
    """Records unraisable errors while the test runs, for asserting there were none."""
    hook = Unraisables()
    previous = sys.unraisablehook
    sys.unraisablehook = hook
    try:
        yield hook
    finally:
        sys.unraisablehook = previous


@pytest.fixture
def quiet_gc():
    """No automatic collection while the test runs, after one collection now.

    Tests that compare a greenlet's registry keys before and after a step
    need it: a collection in between may free local objects of earlier tests,
    whose keys then vanish."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def outcome(func, *args):
    """What calling ``func`` gives: ("ok", result) or (exception type, exception args)."""
    try:
        return ("ok", func(*args))
    except Exception as exc:  # compared by the caller
        return (type(exc), exc.args)


# ---- flat counts: an operation repeated leaves nothing behind ----


def count_blocks():
    """Allocated blocks, or, where CPython's allocator is off (PYTHONMALLOC=malloc,
    which reports none), the objects the collector tracks."""
    return sys.getallocatedblocks() or len(gc.get_objects())


def collect():
    """A full collection whose frees are done when it returns.

    A free-threaded build frees some memory (the keys of a dict, say) only
    once every thread has passed a quiescent point, and the next collection
    is one: what one collection frees that way is gone after the next.
    """
    gc.collect()
    if FREE_THREADED:
        gc.collect()


def growth(step, repeat, watched=()):
    """Run ``step`` ``repeat`` times; return (blocks gained, reference counts gained).

    The counts are taken after a collection on both sides, so that cycles the
    step leaves for the collector do not count as growth.
    """
    collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    blocks = count_blocks()
    for _ in range(repeat):
        step()
    collect()
    blocks = count_blocks() - blocks
    after = [sys.getrefcount(obj) for obj in watched]
    return blocks, [a - b for a, b in zip(after, refs)]


def assert_flat(step, watched=(), repeat=200, rounds=3):
    """Repeating ``step`` must keep allocated blocks and the reference counts of ``watched`` flat.

    One warm-up call fills caches; of several rounds the smallest growth
    counts, since one-time growth (a resized dictionary, a cached code path)
    shows in one round while a leak shows in all of them. A leak of one block
    per repetition gains ``repeat`` blocks in every round.
    """
    step()
    results = [growth(step, repeat, watched) for _ in range(rounds)]
    blocks = min(result[0] for result in results)
    refs = [min(result[1][i] for result in results) for i in range(len(watched))]
    assert blocks < repeat // 4, "allocated blocks grew by %d over %d repetitions (rounds: %s)" % (
        blocks, repeat, results)
    assert refs == [0] * len(watched), "reference counts grew by %s over %d repetitions" % (refs, repeat)
