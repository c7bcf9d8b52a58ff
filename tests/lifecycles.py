"""Every lifecycle of local objects and their per-greenlet values, as repeatable steps.

Each entry of LIFECYCLES makes the objects that one lifecycle shares across
repetitions and returns ``(step, watched)``: ``step()`` runs the lifecycle
once and must leave nothing behind; ``watched`` are objects whose reference
counts must stay the same. ``tests/test_leaks.py`` repeats each a few hundred
times in the suite, ``tests/leaks.py`` (``make test-leaks``) 100,000 times in a
fresh interpreter.
"""

import copy
import threading

import greenlet

from tarnix import _local
from tarnix._local import all_local_dicts_for_greenlet, local
from tarnix.greenlet import Greenlet


class Sub(local):
    default = "class"

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    @property
    def prop(self):
        return "prop"


class Failing(local):
    armed = [False]

    def __init__(self):
        self.partial = [1]
        if Failing.armed[0]:
            raise ValueError("init")


class SwitchingInit(local):
    def __init__(self):
        # Constructed in a main greenlet, which has no parent to switch to.
        parent = greenlet.getcurrent().parent
        if parent is not None:
            parent.switch("inside __init__")


def expect(error, func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except error:
        return
    raise AssertionError("%r did not raise %s" % (func, error.__name__))


def store(obj):
    obj.value = [1, 2, 3]
    obj.__dict__["other"] = {"a": 1}
    return obj.value


def suspended(cls, obj):
    """A greenlet that stored values in ``obj`` and waits; nothing in its frame holds it."""

    def body():
        store(obj)
        greenlet.getcurrent().parent.switch()

    glet = cls(body)
    glet.switch()
    return glet


def worker_loop(*_):
    # Receives a callable, runs it here, hands back nothing; holds nothing while waiting.
    func = greenlet.getcurrent().parent.switch()
    while func is not None:
        func()
        func = None
        func = greenlet.getcurrent().parent.switch()


def greenlet_ends(cls):
    def make():
        obj = Sub(1, k=2)

        def step():
            cls(lambda: store(obj)).switch()

        return step, [obj]

    return make


def greenlet_killed(cls):
    def make():
        obj = Sub()

        def step():
            suspended(cls, obj).throw()

        return step, [obj]

    return make


def greenlet_dropped(cls):
    def make():
        obj = Sub()

        def step():
            suspended(cls, obj)

        return step, [obj]

    return make


def dropped_inside_init():
    obj = SwitchingInit()

    def step():
        glet = greenlet.greenlet(lambda: obj.value)
        assert glet.switch() == "inside __init__"

    return step, [obj]


def local_dies_while_greenlets_live():
    workers = [greenlet.greenlet(worker_loop), Greenlet(worker_loop)]
    for glet in workers:
        glet.switch()

    def step():
        for cls in (local, Sub):
            obj = cls()
            store(obj)
            for glet in workers:
                glet.switch(lambda: store(obj))  # noqa: B023, F821 (called at once; deleted below)
            del obj

    return step, workers


def local_dies_in_a_cycle():
    def step():
        obj = Sub()
        obj.me = obj
        greenlet.greenlet(lambda: setattr(obj, "again", obj)).switch()

    return step, []


def copies():
    obj = Sub(1, k=[2])
    store(obj)

    def step():
        twin = copy.copy(obj)
        twin.value = "twin"
        obj.__copy__()
        greenlet.greenlet(lambda: twin.__copy__().__dict__).switch()

    return step, [obj]


def failing_init():
    Failing.armed[0] = False
    obj = Failing()
    Failing.armed[0] = True

    def step():
        def body():
            expect(ValueError, getattr, obj, "partial")
            assert obj.partial == [1]

        greenlet.greenlet(body).switch()
        expect(ValueError, Failing)
        expect(ValueError, copy.copy, obj)

    return step, [obj]


def listing():
    objects = [local(), Sub(), local()]
    owner = greenlet.greenlet(worker_loop)
    owner.switch()
    owner.switch(lambda: [store(obj) for obj in objects])
    dying = Sub()
    owner.switch(lambda: store(dying))  # noqa: F821 (deleted below, after use)
    del dying

    def step():
        assert len(all_local_dicts_for_greenlet(owner)) == 3
        glet = suspended(Greenlet, objects[1])
        assert len(all_local_dicts_for_greenlet(glet)) == 1
        glet.switch()
        assert all_local_dicts_for_greenlet(glet) == []

    return step, objects + [owner]


def error_paths():
    obj = Sub()
    plain = local()
    live = greenlet.getcurrent()

    def step():
        expect(TypeError, local, 1)
        expect(TypeError, local, a=1)
        expect(AttributeError, delattr, obj, "missing")
        expect(AttributeError, getattr, obj, "missing")
        expect(AttributeError, getattr, plain, "missing")
        expect(AttributeError, setattr, obj, "__dict__", {})
        expect(AttributeError, delattr, plain, "__dict__")
        expect(AttributeError, setattr, obj, "prop", 1)
        expect(TypeError, setattr, obj, "__class__", 1)
        expect(TypeError, obj.__copy__, 1)
        expect(TypeError, local.__copy__, 1)
        greenlet.greenlet(lambda: expect(KeyError, copy.copy, plain)).switch()
        expect(TypeError, _local._localimpl, [], {}, Sub, 1)
        expect(TypeError, _local._localimpl, (), [], Sub, 1)
        expect(TypeError, _local._localimpl, ())
        expect(TypeError, _local._localimpl_dict_entry, None, [])
        expect(TypeError, _local._local_deleted, 1, None, None)
        expect(TypeError, _local._local_deleted, "key", None, 1)
        expect(TypeError, _local._greenlet_deleted(1, 2), None)
        expect(KeyError, _local._local_deleted("no such key", lambda: live, None), None)
        expect(TypeError, all_local_dicts_for_greenlet, 1)
        expect(AttributeError, all_local_dicts_for_greenlet, None)
        expect(TypeError, all_local_dicts_for_greenlet)
        expect(TypeError, all_local_dicts_for_greenlet, live, x=1)
        expect(TypeError, _local.__new__)

    return step, [obj, plain, live]


def late_link():
    obj = Sub()

    def body():
        store(obj)
        greenlet.getcurrent().rawlink(lambda g: store(obj))

    def step():
        Greenlet(body).switch()

    return step, [obj]


def thread_ends():
    obj = Sub()

    def step():
        thread = threading.Thread(target=store, args=(obj,))
        thread.start()
        thread.join()

    return step, [obj]


# name -> factory of (step, watched objects)
LIFECYCLES = {
    "greenlet ends": greenlet_ends(greenlet.greenlet),
    "Greenlet ends": greenlet_ends(Greenlet),
    "greenlet killed": greenlet_killed(greenlet.greenlet),
    "Greenlet killed": greenlet_killed(Greenlet),
    "greenlet dropped while suspended": greenlet_dropped(greenlet.greenlet),
    "Greenlet dropped while suspended": greenlet_dropped(Greenlet),
    "greenlet dropped inside __init__": dropped_inside_init,
    "local dies while greenlets live": local_dies_while_greenlets_live,
    "local dies in a cycle": local_dies_in_a_cycle,
    "copies": copies,
    "failing __init__": failing_init,
    "listing": listing,
    "error paths": error_paths,
    "link made by a link": late_link,
    "thread ends": thread_ends,
}

# A thread costs far more than the rest; fewer repetitions still show a leak.
REPEAT_SCALE = {"thread ends": 0.1}
