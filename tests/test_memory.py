"""Running out of memory: MemoryError where an allocation fails, never an end
of the process, and objects that work afterwards.

``_testcapi.set_nomemory`` makes CPython's allocators fail; each case makes
one allocation fail, the first, the second, and so on, until the call makes
no more. Each case runs in a child interpreter, so that an abort is a failed
test rather than a dead suite.
"""

import os
import shutil
import subprocess

import pytest

from tarnix import _local

from conftest import FREE_THREADED, run_python

TESTS = os.path.dirname(os.path.abspath(__file__))

try:
    import _testcapi
except ImportError:
    _testcapi = None
needs_set_nomemory = pytest.mark.skipif(not hasattr(_testcapi, "set_nomemory"),
                                        reason="_testcapi.set_nomemory is not available")
# The free-threaded 3.13t interpreter crashes by itself in its allocator
# (mimalloc) after some dozens of failed allocations, with only Python code
# running: making a class and an instance of it and calling dir() on the
# class, under set_nomemory at each failure point in turn, five times over.
survives_many_failures = pytest.mark.skipif(
    FREE_THREADED, reason="a free-threaded CPython crashes by itself after many failed allocations")

# What `call(*args)` raises when its `start`-th allocation fails and no
# other does (None when it raises nothing), or "beyond" when it makes fewer:
# the allocation after it fails then. `call` is called directly, with no
# Python function around it: from 3.11 on, CPython cannot report every
# failure of its own while it clears such a function's frame.
FAIL_AT = """
import _testcapi

def fail_at(start, call, *args):
    _testcapi.set_nomemory(start - 1, start)
    try:
        raised = None
        try:
            call(*args)
        except BaseException as exc:
            raised = exc
        try:
            bytearray(64)
        except MemoryError:
            return "beyond"
        return raised
    finally:
        _testcapi.remove_mem_hooks()
"""


def child_outcome(code, *argv):
    result = run_python(code, argv=argv)
    assert result.returncode == 0, "exit status %d\n%s%s" % (result.returncode, result.stdout, result.stderr)
    return result.stdout.split()


def test_the_module_takes_no_memory_from_the_cpp_runtime():
    # Built without exceptions, a failed operator new (a container growing,
    # say) or any std:: error ends the process instead of raising
    # MemoryError: the module's memory must come from CPython's allocators.
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "-C", "--undefined-only", _local.__file__],
                             capture_output=True, text=True, check=True).stdout
    imported = [line.split(None, 1)[1] for line in listing.splitlines() if line.strip()]
    assert "PyObject_Malloc" in imported or any(name.startswith("PyMem_") for name in imported)
    assert [name for name in imported if name.startswith(("operator new", "std::"))] == []


# A class with many class attributes: properties, plain values and
# `classed` instances of classes of its own, whose classes Python code could
# assign; 40 are more than a snapshot kept for the class's next objects
# records, so that every object of that class is built by a walk.
CONSTRUCTION = FAIL_AT + """
import gc, sys
import greenlet
sys.path.insert(0, {tests!r})
from conftest import local_fields, reference_snapshot
from tarnix._local import local

class Descriptor:
    def __get__(self, obj, owner):
        return "descriptor"

class DataDescriptor(Descriptor):
    def __set__(self, obj, value):
        pass

def make_class():
    namespace = {{f"prop{{i}}": property(lambda self: "prop") for i in range(20)}}
    namespace.update({{f"value{{i}}": i for i in range(20)}})
    namespace.update({{f"descr{{i}}": (DataDescriptor if i % 2 else Descriptor)() for i in range({classed})}})
    namespace["__init__"] = lambda self, *args: setattr(self, "args", args)
    return type("Many", (local,), namespace)

def check_works(cls):
    obj = cls(1, 2)
    fields = local_fields(obj)
    gets, dels, sets, listed = reference_snapshot(cls)
    assert fields["_local_type_get_descriptors"] == gets
    assert fields["_local_type_del_descriptors"] == fields["_local_type_set_or_del_descriptors"] == dels
    assert fields["_local_type_set_descriptors"] == sets
    assert fields["_local_type_vars"] == listed
    obj.value0 = "mine"
    read = lambda: (obj.args, obj.value0, obj.prop0, obj.descr1)
    assert greenlet.greenlet(read).switch() == ((1, 2), 0, "prop", "descriptor")
    assert read() == ((1, 2), "mine", "prop", "descriptor")

cls = make_class()
if {again}:
    check_works(cls)
failures = 0
for start in range(1, 100000):
    if not {again}:
        cls = make_class()
    gc.collect()
    held = sys.getrefcount(cls)
    raised = fail_at(start, cls, 1, 2)
    if raised == "beyond":
        break
    assert raised is None or type(raised) is MemoryError, (start, raised)
    failures += raised is not None
    del raised
    gc.collect()
    assert sys.getrefcount(cls) == held, start  # the object that failed is freed
    check_works(cls)
print(failures)
"""


@needs_set_nomemory
@survives_many_failures
@pytest.mark.parametrize("again", [False, True], ids=["first", "again"])
@pytest.mark.parametrize("classed", [8, 40], ids=["kept", "too-many-to-keep"])
def test_construction_out_of_memory_raises_and_leaves_the_class_working(again, classed):
    (failures,) = child_outcome(CONSTRUCTION.format(tests=TESTS, again=again, classed=classed))
    assert int(failures) > 3


# A failure that adds the first traceback entry of the process: its code
# object, and the name of the option that asks for C++ lines, are made then.
FIRST_ENTRY = FAIL_AT + """
import re, sys, traceback
from tarnix._local import local

def entries(exc):
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]

def fail():
    try:
        local(1)
    except TypeError as exc:
        return entries(exc)[-1]

first = fail_at(int(sys.argv[1]), local, 1)
if first == "beyond":
    sys.exit(print("beyond"))
assert type(first) in (TypeError, MemoryError), first
assert fail() == "tarnix._local.local.__cinit__"
support = sys.modules["_tarnix_runtime"]
support.c_line_in_traceback = True
with_line = fail()
support.c_line_in_traceback = False
assert re.fullmatch(r"tarnix\\._local\\.local\\.__cinit__ \\(src/tarnix/local\\.cpp:\\d+\\)", with_line), with_line
print(type(first).__name__, "tarnix._local.local.__cinit__" in entries(first))
"""


@needs_set_nomemory
def test_a_first_traceback_entry_out_of_memory_leaves_the_error_and_later_entries():
    outcomes = []
    for start in range(1, 1000):
        outcome = child_outcome(FIRST_ENTRY, str(start))
        if outcome == ["beyond"]:
            break
        outcomes.append(outcome)
    # A failure before the TypeError is made raises MemoryError; one while
    # its entry is made leaves the entry out and the TypeError as it was.
    assert ["MemoryError", "False"] in outcomes and ["TypeError", "False"] in outcomes
