"""Hostile code around local objects: callbacks and hooks that switch, kill, drop or re-initialise.

Everything that may crash runs in a child interpreter (``run_python``), so a
crash is a failed test rather than a dead suite. ``make test-hostile`` runs
all of them; the ordinary suite leaves out the ones marked slow.
"""

import gc
import os
import sys
import weakref

import greenlet
import pytest

from tarnix._local import local
from tarnix.greenlet import Greenlet

from conftest import outcome, park, registry_dicts, run_python, with_readers

pytestmark = pytest.mark.hostile


def survives(code, *args, runs=1):
    """Run ``code`` ``runs`` times in fresh interpreters; every run must end cleanly."""
    for _ in range(runs):
        result = run_python(code, *args)
        assert result.returncode == 0, "exit status %d\n%s%s" % (result.returncode, result.stdout, result.stderr)
        assert result.stdout.strip().endswith("done"), result.stdout + result.stderr


# Fills freed blocks with a pattern that no pointer has, so that a read of a
# freed object crashes at once instead of finding its old contents. The
# programs that start with it read the module's private fields with the
# tests' own readers.
SPRAY = with_readers("""
import functools, gc, greenlet
from tarnix import _local
from tarnix._local import local, all_local_dicts_for_greenlet
SPRAYED = []
def spray():
    SPRAYED.extend(bytes([0xFF]) * (n % 64 + 1) for n in range(20000))
def self_storing(func):
    # lru_cache's wrapper stores the result in its own cache after the call,
    # so it reads itself after running Python code.
    return functools.lru_cache(maxsize=None)(func)
current = greenlet.getcurrent()
""")

FREED_WHILE_CALLED = {
    "_greenlet_deleted-wrdicts": """
        callback = _local._greenlet_deleted(1, None)
        def reinit():
            callback.__init__(1, None)
            spray()
            return {1: 2}
        callback.__init__(1, self_storing(reinit))
        callback(None)
    """,
    "_local_deleted-wrthread": """
        current.__dict__["key"] = 1
        callback = _local._local_deleted("key", None, None)
        def reinit():
            callback.__init__("key", None, None)
            spray()
            return current
        callback.__init__("key", self_storing(reinit), None)
        callback(None)
    """,
    "listing-wrgreenlet": """
        obj = local()
        dicts = registry_dicts(obj)
        entry = [dicts[id(current)]]
        def reinit():
            entry[0].__init__(None, {})
            spray()
            return current
        entry[0].__init__(self_storing(reinit), {"a": 1})
        all_local_dicts_for_greenlet(current)
    """,
}


@pytest.mark.parametrize("case", sorted(FREED_WHILE_CALLED))
def test_callable_that_reinitialises_its_holder_while_called(case):
    import textwrap

    survives(SPRAY + textwrap.dedent(FREED_WHILE_CALLED[case]) + "\nprint('done')\n", "-X", "dev")


@pytest.mark.slow
def test_exit_while_daemon_threads_run_inside_the_module():
    survives(
        """
        import threading, time, greenlet
        from tarnix._local import local
        class Sub(local):
            def __init__(self):
                self.n = 0
        obj = Sub()
        def spin():
            while True:
                glet = greenlet.greenlet(lambda: (obj.n, setattr(obj, "v", [1])))
                glet.switch()
                del glet
        for _ in range(8):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.05)
        print("done")
        """,
        "-X",
        "dev",
        runs=20,
    )


def test_exit_with_idle_daemon_threads_holding_values():
    survives(
        """
        import threading, greenlet
        from tarnix._local import local
        obj = local()
        ready = threading.Barrier(5)
        def hold():
            obj.value = [threading.get_ident()]
            glet = greenlet.greenlet(lambda: setattr(obj, "child", 1) or greenlet.getcurrent().parent.switch())
            glet.switch()
            ready.wait()
            threading.Event().wait()
        for _ in range(4):
            threading.Thread(target=hold, daemon=True).start()
        ready.wait()
        print("done")
        """
    )


def test_greenlet_dropped_inside_lazy_init_is_freed():
    class Switching(local):
        def __init__(self):
            parent = greenlet.getcurrent().parent
            if parent is not None:
                parent.switch("inside")

    obj = Switching()
    glet = greenlet.greenlet(lambda: obj.value)
    assert glet.switch() == "inside"
    wrglet = weakref.ref(glet)
    del glet
    gc.collect()
    assert wrglet() is None


NESTED = {
    "_wrefdict": "item = _local._wrefdict()\nfor _ in range(100000): item = _local._wrefdict(inner=item)",
    "_localimpl_dict_entry": "item = None\nfor _ in range(1000000): item = _local._localimpl_dict_entry(item, None)",
    "_greenlet_deleted": "item = None\nfor _ in range(1000000): item = _local._greenlet_deleted(item, None)",
    "_local_deleted": "item = None\nfor _ in range(1000000): item = _local._local_deleted(None, item, None)",
    # Chains through the field that each record releases last, and through
    # weak references whose callbacks hold the next link.
    "_localimpl_dict_entry, through its dict": (
        "item = {}\nfor _ in range(1000000): item = {'x': _local._localimpl_dict_entry(None, item)}"
    ),
    "_greenlet_deleted, through wrdicts": (
        "item = None\nfor _ in range(1000000): item = _local._greenlet_deleted(None, item)"
    ),
    "_local_deleted, through its _greenlet_deleted": (
        "item = None\nfor _ in range(1000000):\n"
        "    item = _local._local_deleted(None, None, _local._greenlet_deleted(item, None))"
    ),
    # A record that holds the next link twice: the link is held by
    # nobody else.
    "_greenlet_deleted, holding the next link twice": (
        "item = None\nfor _ in range(1000000): item = _local._greenlet_deleted(item, item)"
    ),
    "_local_deleted, through a _greenlet_deleted holding the next link twice": (
        "item = None\nfor _ in range(1000000):\n"
        "    item = _local._local_deleted(None, None, _local._greenlet_deleted(item, item))"
    ),
    "_local_deleted, through a weak reference's callback": (
        "import weakref\nclass Anchor: pass\nanchor = Anchor()\nitem = None\n"
        "for _ in range(300000): item = _local._local_deleted(None, weakref.ref(anchor, item), None)"
    ),
    "_greenlet_deleted, through a weak reference's callback": (
        "import weakref\nclass Anchor: pass\nanchor = Anchor()\nitem = None\n"
        "for _ in range(300000): item = _local._greenlet_deleted(None, weakref.ref(anchor, item))"
    ),
}


@pytest.mark.parametrize("kind", sorted(NESTED))
def test_deeply_nested_objects_are_freed(kind):
    survives("from tarnix import _local\n" + NESTED[kind] + "\ndel item\nprint('done')\n")


# ---- hooks that switch, drop or re-initialise: these must simply work ---------


class SwitchingName(str):
    """An attribute name whose hash and equality run code of their own."""

    hook = None

    def __hash__(self):
        if SwitchingName.hook:
            SwitchingName.hook()
        return str.__hash__(self)

    def __eq__(self, other):
        if SwitchingName.hook:
            SwitchingName.hook()
        return str.__eq__(self, other)


class Sub(local):
    default = "class"

    def __init__(self):
        self.initial = 1

    @property
    def prop(self):
        return "prop"


@pytest.mark.parametrize("operation", ["get", "set", "del"])
def test_name_whose_hash_switches_and_drops_the_object(operation):
    holder = [Sub()]
    visited = []

    def elsewhere():
        visited.append(holder[0].initial)
        holder.clear()

    def hook():
        SwitchingName.hook = None
        greenlet.greenlet(elsewhere).switch()

    name = SwitchingName("value")
    obj = holder[0]
    obj.value = "before"
    SwitchingName.hook = hook
    try:
        if operation == "get":
            assert getattr(obj, name) == "before"
        elif operation == "set":
            setattr(obj, name, "after")
            assert obj.value == "after"
        else:
            delattr(obj, name)
            assert not hasattr(obj, "value")
    finally:
        SwitchingName.hook = None
    assert visited == [1] and holder == []


class Other(local):
    """A class that objects of ``Sub`` may be given (from 3.13 on)."""

    default = "other"


@pytest.mark.parametrize("operation", ["get", "set", "del"])
def test_name_whose_comparisons_change_the_object_class_many_times(operation):
    # Each comparison of the name assigns the object's class (where CPython
    # accepts it) and uses the object, so its sets are replaced while an
    # operation of the object is searching them.
    survives(
        """
        import gc, sys
        sys.path.insert(0, %r)
        from test_hostile import Other, Sub, SwitchingName
        obj = Sub()
        def hook():
            SwitchingName.hook = None
            try:
                obj.__class__ = Other if type(obj) is Sub else Sub
            except TypeError:  # refused up to 3.12
                pass
            obj.default, getattr(obj, "prop", None)
            [bytes(40) for _ in range(2000)]
            SwitchingName.hook = hook
        name = SwitchingName("value")
        obj.value = "before"
        SwitchingName.hook = hook
        for _ in range(50):
            try:
                if %r == "get":
                    getattr(obj, name, None)
                elif %r == "set":
                    setattr(obj, name, "after")
                else:
                    delattr(obj, name)
            except AttributeError:
                pass
        SwitchingName.hook = None
        print(type(obj).__name__, obj.default)
        print("done")
        """ % (os.path.dirname(__file__), operation, operation),
        "-X",
        "dev",
    )


def test_init_that_drops_the_object_and_switches():
    holder = []

    class Dropping(local):
        def __init__(self):
            if holder:
                holder.clear()
                greenlet.greenlet(lambda: None).switch()
            self.ready = True

    holder.append(Dropping())

    def body():
        obj = holder[0]
        result = obj.ready
        return result, holder == []

    assert greenlet.greenlet(body).switch() == (True, True)


def test_init_that_reinitialises_the_registry():
    from conftest import registry_of

    class Reinit(local):
        def __init__(self):
            if greenlet.getcurrent().parent is not None:
                registry_of(self).__init__((), {}, Reinit, id(self))
            self.mark = id(greenlet.getcurrent())

    obj = Reinit()
    glet = greenlet.greenlet(lambda: outcome(getattr, obj, "mark"))
    # The read that ran __init__ goes on with the dictionary made before the
    # registry was replaced, which __init__'s store no longer reaches.
    assert glet.switch() == (AttributeError, ("'Reinit' object has no attribute 'mark'",))
    glet_id = id(glet)
    del glet
    assert glet_id not in registry_dicts(obj)
    assert obj.mark == id(greenlet.getcurrent())


def test_value_whose_del_switches_and_uses_the_local_when_its_greenlet_dies(unraisables):
    obj = local()
    seen = []

    class Noisy:
        def __del__(self):
            def other():
                obj.touched = True
                seen.append(obj.__dict__.copy())

            greenlet.greenlet(other).switch()

    glet, _ = park(lambda: setattr(obj, "noisy", Noisy()))
    del glet
    assert seen == [{"touched": True}]
    assert unraisables.reports == []


def test_weakref_callback_that_switches_and_kills_when_values_die(unraisables):
    obj = Sub()
    victim, _ = park(lambda: obj.__dict__)
    events = []

    class Value:
        pass

    def callback(_):
        events.append("callback")
        victim.throw()
        greenlet.greenlet(lambda: events.append(obj.initial)).switch()

    def body():
        value = Value()
        obj.value = value
        return weakref.ref(value, callback)

    glet, ref = park(body)
    del glet
    assert events == ["callback", 1]
    assert victim.dead
    assert unraisables.reports == []
    del ref


def test_resurrecting_finaliser_of_a_local_subclass():
    keep = []

    class Phoenix(local):
        def __del__(self):
            keep.append(self)

    obj = Phoenix()
    obj.value = "kept"
    del obj
    gc.collect()
    assert len(keep) == 1 and keep[0].value == "kept"
    assert greenlet.greenlet(lambda: hasattr(keep[0], "value")).switch() is False
    keep.clear()
    gc.collect()


@pytest.mark.parametrize("action", ["switch", "kill-other", "raise", "relink"])
def test_link_callbacks_that_misbehave(action):
    obj = Sub()
    other, _ = park(lambda: obj.__dict__)
    events = []

    def link(glet):
        events.append(action)
        if action == "switch":
            greenlet.greenlet(lambda: setattr(obj, "from_link", 1)).switch()
        elif action == "kill-other":
            # Its parent becomes this greenlet, so that its death comes back here.
            other.parent = greenlet.getcurrent()
            other.throw()
        elif action == "raise":
            raise KeyError("link")
        else:
            glet.rawlink(lambda g: events.append(obj.initial))

    def body():
        obj.value = [1]
        greenlet.getcurrent().rawlink(link)

    glet = Greenlet(body)
    if action == "raise":
        with pytest.raises(KeyError):
            glet.switch()
    else:
        glet.switch()
    assert glet.dead
    assert events[0] == action and (action != "relink" or events[1:] == [1])
    glet_id = id(glet)
    del glet
    assert glet_id not in registry_dicts(obj)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_base_exception_from_lazy_init_and_getattr(error):
    class Raising(local):
        def __init__(self):
            if greenlet.getcurrent().parent is not None:
                self.partial = 1
                raise error("init")

        def __getattr__(self, name):
            raise error(name)

    obj = Raising()

    def body():
        with pytest.raises(error):
            obj.value
        assert obj.partial == 1
        with pytest.raises(error):
            obj.missing
        return sys.exc_info()

    assert greenlet.greenlet(body).switch() == (None, None, None)


def test_recursion_limit_inside_getattr_and_init():
    class Recursing(local):
        def __init__(self):
            if greenlet.getcurrent().parent is not None:
                self.depth = self.deeper

        def __getattr__(self, name):
            return getattr(self, name + "x")

    obj = Recursing()
    with pytest.raises(RecursionError):
        obj.missing

    def body():
        with pytest.raises(RecursionError):
            obj.value
        obj.value = "fine"
        return obj.value

    assert greenlet.greenlet(body).switch() == "fine"


def test_near_the_recursion_limit():
    survives(
        """
        import sys, greenlet
        from tarnix._local import local
        class Sub(local):
            def __init__(self):
                self.x = 1
        obj = Sub()
        def dive(n):
            try:
                return dive(n + 1)
            except RecursionError:
                # Every operation this close to the limit may fail, but must not crash.
                ops = (lambda: obj.x, lambda: setattr(obj, "y", 2), lambda: greenlet.greenlet(lambda: obj.x).switch())
                for op in ops:
                    try:
                        op()
                    except RecursionError:
                        pass
                return n
        sys.setrecursionlimit(200)
        dive(0)
        print("done")
        """
    )


def test_greenlets_collected_in_other_threads():
    survives(
        """
        import gc, threading, time, weakref, greenlet
        from tarnix._local import local
        from tarnix.greenlet import Greenlet
        obj = local()
        handed = []
        values = []
        class Value:
            pass
        def worker(cls):
            def body():
                value = Value()
                obj.value = value
                values.append(weakref.ref(value))
                greenlet.getcurrent().parent.switch()
            glet = cls(body)
            glet.switch()
            handed.append(glet)  # the main thread drops it
        for cls in (greenlet.greenlet, Greenlet) * 5:
            thread = threading.Thread(target=worker, args=(cls,))
            thread.start()
            thread.join()
        handed.clear()
        for _ in range(200):
            gc.collect()
            time.sleep(0.005)
        obj.after = 1
        del obj
        gc.collect()
        print("done")
        """
    )


def test_greenlets_killed_inside_getcurrent_free_the_memo_entry():
    # greenlet's getcurrent() first kills the greenlets of this thread that
    # were dropped in another thread; their finally blocks run right there.
    # One of them frees the entry that the registry's memo points at.
    survives(
        SPRAY
        + """
import contextvars, threading
from tarnix._local import _localimpl
obj = local()
obj.x = "main"
obj.x  # the memo is the main greenlet's
impl = registry_of(obj)
def run():
    try:
        greenlet.getcurrent().parent.switch()
    finally:
        _localimpl.__init__(impl, (), {}, type(obj), id(obj))
        spray()
dropped = greenlet.greenlet(run)
dropped.switch()
box = [dropped]
del dropped
thread = threading.Thread(target=box.clear)
thread.start()
thread.join()
contextvars.copy_context().run(lambda: None)  # moves the stamp, not the memo
try:
    obj.x
except AttributeError as error:
    assert error.args == ("'tarnix._local.local' object has no attribute 'x'",), error.args
else:
    raise AssertionError("the value of a freed entry was read")
print("done")
""",
        "-X",
        "dev",
        runs=3,
    )


PLANTED = """
import copy
from tarnix._local import _localimpl
obj = local()
impl = registry_of(obj)
armed = [False]
class Planted:
    # Stored in the registry's dicts under the hash of a greenlet's id: the
    # lookup by that id compares it with the id, and the comparison
    # re-initialises the registry, which frees the dicts being looked in.
    def __init__(self, target):
        self.target = target
    def __hash__(self):
        return hash(self.target)
    def __eq__(self, other):
        if armed[0]:
            armed[0] = False
            _localimpl.__init__(impl, (), {}, local, id(obj))
            spray()
        return False
def plant(glet):
    registry_parts(impl)["dicts"][Planted(id(glet))] = None
"""

LOOKED_UP_BY_A_GREENLET = {
    "read": "glet = greenlet.greenlet(lambda: getattr(obj, 'x', None))\nplant(glet)",
    "copy": "glet = greenlet.greenlet(lambda: outcome(copy.copy, obj))\nplant(glet)",
    "listing": (
        "glet = greenlet.greenlet(lambda: (setattr(obj, 'y', 1), current.switch(),"
        " all_local_dicts_for_greenlet(greenlet.getcurrent()))[-1])\n"
        "plant(glet)\nglet.switch()"
    ),
}


@pytest.mark.parametrize("case", sorted(LOOKED_UP_BY_A_GREENLET))
def test_lookup_whose_key_comparison_frees_the_registry_dicts(case):
    survives(
        SPRAY
        + PLANTED
        + "def outcome(f, *a):\n    try:\n        f(*a)\n    except KeyError:\n        pass\n"
        + LOOKED_UP_BY_A_GREENLET[case]
        + "\narmed[0] = True\nglet.switch()\nassert not armed[0]\nprint('done')\n",
        "-X",
        "dev",
    )


def test_listing_while_collections_reinitialise_the_registries():
    # With a threshold of 1 nearly every allocation collects, and a collector
    # callback runs Python code there: each pair the listing makes may come
    # after the registry it reads was re-initialised.
    survives(
        SPRAY
        + """
objects = [local() for _ in range(50)]
registries = [registry_of(o) for o in objects]
for obj in objects:
    obj.x = 1
def meddle(phase, info):
    if phase == "start":
        for registry in registries:
            registry.__init__((), {}, local, 0)
        del SPRAYED[:]
        spray()
gc.collect()
gc.set_threshold(1, 1, 1)
gc.callbacks.append(meddle)
for _ in range(3):
    try:
        all_local_dicts_for_greenlet(current)
    except RuntimeError:  # a callback changed the greenlet's __dict__
        pass
gc.callbacks.remove(meddle)
gc.set_threshold(700, 10, 10)
print("done")
""",
        "-X",
        "dev",
    )


@pytest.mark.parametrize("name", ["unlink", "rawlink"])
def test_greenlet_dict_key_whose_comparison_replaces_the_dict(name):
    # A key of the same hash as the method name is compared with the name
    # when the greenlet's __dict__ is searched for it, on the greenlet's first
    # use ("rawlink") and when the local dies ("unlink"); the comparison frees
    # the very dict being searched.
    survives(
        SPRAY
        + """
class Planted:
    def __hash__(self):
        return hash(NAME)
    def __eq__(self, other):
        glets[0].__dict__ = {}
        spray()
        return False
glets = []
obj = local()
def body():
    glet = greenlet.getcurrent()
    glets.append(glet)
    planted = {"pad%d" % i: i for i in range(20)}
    planted[Planted()] = 1
    if NAME == "unlink":
        obj.x = 1
        planted.update(glet.__dict__)
    glet.__dict__ = planted
    del planted
    if NAME == "rawlink":
        obj.x = 1
    current.switch()
glet = greenlet.greenlet(body)
glet.switch()
del obj
gc.collect()
print("done")
""".replace("NAME", repr(name)),
        runs=3,
    )


@pytest.mark.parametrize("action", ["reinit", "switch", "drop"])
def test_dead_greenlets_entry_whose_values_meddle_when_dropped(action):
    # A new greenlet at a dead one's address meets the dead one's entry and
    # drops it: freeing the dead greenlet's values runs their finalizers
    # inside the lookup, before the new greenlet's first use.
    result = run_python(
        SPRAY
        + """
from tarnix._local import _localimpl
class Forgetful(greenlet.greenlet):
    def rawlink(self, callback):
        pass
class Sub(local):
    def __init__(self):
        self.fresh = True
obj = Sub()
impl = registry_of(obj)
class Meddler:
    def __del__(self):
        global obj
        if ACTION == "reinit":
            _localimpl.__init__(impl, (), {}, Sub, id(obj))
        elif ACTION == "switch":
            greenlet.greenlet(lambda: getattr(obj, "fresh", None)).switch()
        else:
            del obj
        spray()
def store():
    obj.value = Meddler()
dead = Forgetful(store)
dead.switch()
address = id(dead)
del dead
made = []
for _ in range(200000):
    glet = Forgetful.__new__(Forgetful)
    if id(glet) == address:
        break
    made.append(glet)
else:
    raise SystemExit("the address never came back")
held = obj
Forgetful.__init__(glet, lambda: (getattr(held, "value", None), getattr(held, "fresh", None)))
assert glet.switch() == (None, True)
print("done")
""".replace("ACTION", repr(action)),
        "-X",
        "dev",
    )
    if "the address never came back" in result.stderr:
        pytest.skip("the dead greenlet's address was not handed out again")
    assert result.returncode == 0 and result.stdout.strip() == "done", result.stdout + result.stderr
