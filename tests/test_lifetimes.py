"""Lifetimes: what dies with a greenlet, what dies with a local object, and threads."""

import copy
import gc
import threading
import time
import weakref

import greenlet
import pytest

from tarnix._local import all_local_dicts_for_greenlet, local
from tarnix.greenlet import Greenlet

from conftest import (
    FREE_THREADED,
    entry_parts,
    outcome,
    park,
    registry_dicts,
    registry_key,
    registry_keys,
    registry_of,
    run_in_thread,
    run_python,
)


class Value:
    """Something that can be weakly referenced, to see when it is freed."""


class Sub(local):
    def __init__(self):
        self.initial = Value()


def store_value(obj):
    value = Value()
    obj.value = value
    return weakref.ref(value)


@pytest.fixture(autouse=True)
def no_callback_errors(unraisables):
    """Every lifetime here must pass without a death callback failing."""
    yield
    assert unraisables.reports == []


# ---- a greenlet's values die with it ---------------------------------------


@pytest.mark.parametrize("cls", [local, Sub])
def test_plain_greenlet_values_freed_when_greenlet_object_dies(cls):
    obj = cls()
    glet, value = park(store_value, obj)
    glet.switch()
    assert glet.dead
    # The weak-reference callback runs when the greenlet object itself dies.
    assert value() is not None and id(glet) in registry_dicts(obj)
    glet_id = id(glet)
    del glet
    assert value() is None
    assert glet_id not in registry_dicts(obj)
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]


def test_suspended_plain_greenlet_dropped_frees_values_and_greenlet():
    obj = Sub()
    glet, value = park(store_value, obj)
    wrglet = weakref.ref(glet)
    del glet
    # Nothing the registry holds keeps the greenlet alive.
    assert wrglet() is None
    assert value() is None
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]


@pytest.mark.parametrize(
    "finish",
    ["return", "raise", "throw"],
)
def test_rawlink_greenlet_values_freed_when_run_ends(finish):
    obj = Sub()

    def body():
        ref = store_value(obj)
        command = greenlet.getcurrent().parent.switch(ref)
        if command == "raise":
            raise ValueError("run failed")

    glet = Greenlet(body)
    value = glet.switch()
    assert value() is not None and len(glet._links) == 1
    if finish == "throw":
        glet.throw(greenlet.GreenletExit)
    elif finish == "raise":
        with pytest.raises(ValueError):
            glet.switch("raise")
    else:
        glet.switch("return")
    assert glet.dead
    # Freed at the end of the run, while the greenlet object still lives.
    assert value() is None
    assert id(glet) not in registry_dicts(obj)
    assert glet._links == []
    wrglet = weakref.ref(glet)
    del glet
    assert wrglet() is None


def test_greenlet_death_removes_only_its_own_entry():
    obj = local()
    obj.value = "main"
    first, first_value = park(store_value, obj)
    second, second_value = park(store_value, obj)
    first.switch()
    del first
    assert first_value() is None and second_value() is not None
    assert sorted(registry_dicts(obj)) == sorted([id(greenlet.getcurrent()), id(second)])
    assert obj.value == "main"
    second.switch()


def test_greenlet_that_used_many_locals_is_not_kept_alive():
    objects = [local() for _ in range(5)] + [Sub() for _ in range(5)]

    def body():
        return [store_value(obj) for obj in objects]

    glet, values = park(body)
    assert len(registry_keys(glet)) == len(objects)
    wrglet = weakref.ref(glet)
    del glet
    assert wrglet() is None
    assert all(value() is None for value in values)
    assert all(list(registry_dicts(obj)) == [id(greenlet.getcurrent())] for obj in objects)


def counted_local():
    """A local object whose __init__ records each run: (object, runs)."""
    calls = []

    class Counted(local):
        def __init__(self):
            calls.append(1)

    return Counted(), calls


def until_addresses_reused(one_round, limit, enough=5):
    """Runs ``one_round(n)``, which makes a greenlet, runs it, drops it and
    returns its address, until the allocator has handed out a dead greenlet's
    address ``enough`` times or ``limit`` rounds ran: (rounds run, reuses).
    Skips the test when no address came back at all."""
    seen, reused = set(), 0
    if FREE_THREADED:
        # Its allocator hands a freed block out again only once the free list
        # of the block's page has run dry, which takes more rounds.
        limit *= 20
    for round_number in range(limit):
        address = one_round(round_number)
        reused += address in seen
        seen.add(address)
        if reused >= enough:
            return round_number + 1, reused
    if reused == 0:
        # A sanitizer's allocator keeps freed memory out of use for a while.
        pytest.skip("no greenlet address was handed out twice")
    return limit, reused


@pytest.mark.parametrize("cls", [greenlet.greenlet, Greenlet])
def test_new_greenlet_at_a_dead_greenlets_address_starts_afresh(cls):
    obj, calls = counted_local()

    def one_round(round_number):
        glet = cls(lambda: (hasattr(obj, "value"), setattr(obj, "value", round_number)))
        had_value, _ = glet.switch()
        assert had_value is False
        return id(glet)

    rounds, reused = until_addresses_reused(one_round, 200)
    # Each time the allocator handed out a dead greenlet's address again,
    # the new greenlet found no dictionary of the dead one.
    assert reused >= 5
    assert len(calls) == rounds + 1
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]


def test_entry_made_by_a_late_link_is_released_and_the_address_starts_afresh():
    # A link that runs after the local's own link has removed the entry reads
    # and writes the local again: that makes a new entry, linked late.
    obj, calls = counted_local()

    def one_round(round_number):
        def body():
            seen = (getattr(obj, "value", None), getattr(obj, "late", None))
            obj.value = round_number
            greenlet.getcurrent().rawlink(lambda g: setattr(obj, "late", round_number))
            return seen

        glet = Greenlet(body)
        assert glet.switch() == (None, None)
        assert glet._links == []
        address = id(glet)
        del glet
        assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]
        return address

    rounds, _ = until_addresses_reused(one_round, 400)
    # Two entries per round: the body's and the late link's.
    assert len(calls) == 1 + 2 * rounds


class Forgetful(greenlet.greenlet):
    """A greenlet whose rawlink drops the callback: what it stores outlives it."""

    def rawlink(self, callback):
        pass


def greenlet_at(address, cls, run, limit=200_000):
    """A new greenlet of ``cls`` running ``run``, made where a dead greenlet
    lived, at ``address``; skips the test when the allocator never hands that
    address out again."""
    made = []
    for _ in range(limit):
        glet = cls.__new__(cls)
        if id(glet) == address:
            cls.__init__(glet, run)
            return glet
        made.append(glet)
    pytest.skip("the dead greenlet's address was not handed out again")


def _read(obj):
    return getattr(obj, "value", None)


# What the new greenlet does first, and what it must get: never the dead
# greenlet's values, which its entry, left behind under the same id, holds.
MEETS_A_DEAD_GREENLETS_ENTRY = {
    "read after its memo": (_read, None),
    "read after a lookup": (_read, None),
    "copy": (lambda obj: outcome(copy.copy, obj)[0], KeyError),
    "listing": (lambda obj: all_local_dicts_for_greenlet(greenlet.getcurrent()), []),
}


@pytest.mark.parametrize("case", sorted(MEETS_A_DEAD_GREENLETS_ENTRY))
def test_new_greenlet_never_gets_the_entry_of_a_dead_one_at_its_address(case):
    action, expected = MEETS_A_DEAD_GREENLETS_ENTRY[case]
    obj, calls = counted_local()
    registry = registry_of(obj)
    dead = Forgetful(lambda: setattr(obj, "value", "secret"))
    dead.switch()
    address = id(dead)
    del dead
    assert id_of_entry_greenlet(registry_dicts(obj)[address]) is None  # left behind
    if case != "read after its memo":
        assert obj.__dict__ == {}  # the memo is now the main greenlet's

    def run():
        if case == "listing":
            glet = greenlet.getcurrent()
            glet.__dict__[registry_key(registry)] = weakref.ref(registry)
        return action(obj)

    glet = greenlet_at(address, Forgetful, run)
    runs = len(calls)
    assert glet.switch() == expected
    # The dead greenlet's entry is gone; a read made a new one, with a run of
    # __init__, for the greenlet that now lives there.
    entry = registry_dicts(obj).get(address)
    if action is _read:
        assert id_of_entry_greenlet(entry) is glet and len(calls) == runs + 1
    else:
        assert entry is None and len(calls) == runs


def id_of_entry_greenlet(entry):
    return entry_parts(entry)[0]()


@pytest.mark.parametrize("cls", [greenlet.greenlet, Greenlet])
def test_suspended_greenlet_dropped_is_killed_and_its_values_freed(cls):
    obj = Sub()
    events = []

    def body():
        try:
            greenlet.getcurrent().parent.switch(store_value(obj))
        except greenlet.GreenletExit:
            events.append("exit")
            raise
        finally:
            events.append("finally")

    glet = cls(body)
    if cls is Greenlet:
        glet.rawlink(lambda g: events.append("link"))
    value = glet.switch()
    wrglet = weakref.ref(glet)
    del glet
    assert wrglet() is None
    assert events == ["exit", "finally"] + (["link"] if cls is Greenlet else [])
    assert value() is None
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]


# ---- a local object's values die with it -----------------------------------


class UnlinkRecording(Greenlet):
    def __init__(self, run):
        super().__init__(run)
        self.unlinked = []

    def unlink(self, callback):
        self.unlinked.append(callback)
        super().unlink(callback)


@pytest.mark.parametrize("cls", [local, Sub])
def test_dropped_local_frees_values_in_all_live_greenlets(cls):
    obj = cls()
    main_value = store_value(obj)
    plain, plain_value = park(store_value, obj)
    linked, linked_value = park(store_value, obj, cls=UnlinkRecording)
    greenlet_deleted = linked._links[0]
    key = registry_key(registry_of(obj))
    wrregistry = weakref.ref(registry_of(obj))
    assert key in plain.__dict__ and key in linked.__dict__

    del obj
    assert wrregistry() is None
    assert main_value() is None and plain_value() is None and linked_value() is None
    assert key not in plain.__dict__ and key not in linked.__dict__
    assert key not in greenlet.getcurrent().__dict__
    # The greenlet offering unlink got back exactly what it was given.
    assert linked.unlinked == [greenlet_deleted]
    assert linked._links == []
    # Both greenlets carry on and end normally.
    plain.switch()
    linked.switch()
    assert plain.dead and linked.dead


def test_local_dropped_inside_a_greenlet_that_uses_it():
    holder = [Sub()]
    main_value = store_value(holder[0])
    key = registry_key(registry_of(holder[0]))

    def body():
        value = store_value(holder[0])
        holder.pop()
        return value, key in greenlet.getcurrent().__dict__

    glet, (value, key_left) = park(body, cls=UnlinkRecording)
    assert key_left is False
    assert value() is None and main_value() is None
    assert len(glet.unlinked) == 1
    glet.switch()


def test_local_dropped_after_its_greenlets_died():
    obj = local()
    plain, _ = park(store_value, obj)
    linked, _ = park(store_value, obj, cls=Greenlet)
    plain.switch()
    linked.switch()
    del plain, linked
    wrregistry = weakref.ref(registry_of(obj))
    del obj
    assert wrregistry() is None


def test_registry_dies_with_local_even_in_a_cycle():
    obj = Sub()
    obj.me = obj
    value = store_value(obj)
    glet, _ = park(lambda: setattr(obj, "again", obj))  # noqa: F821 (deleted below, after use)
    key = registry_key(registry_of(obj))
    wrregistry = weakref.ref(registry_of(obj))
    del obj
    gc.collect()
    assert wrregistry() is None and value() is None
    assert key not in glet.__dict__
    glet.switch()


def test_unlink_that_switches_greenlets_during_the_drop():
    other_local = local()
    visits = []

    def helper_body(caller):
        while True:
            other_local.seen = len(visits)
            visits.append(greenlet.getcurrent())
            caller = caller.switch()

    helper = greenlet.greenlet(helper_body)

    class Switching(Greenlet):
        def unlink(self, callback):
            # Another greenlet runs while the registry is being torn down.
            helper.switch(greenlet.getcurrent())
            super().unlink(callback)

    obj = local()
    glet, value = park(store_value, obj, cls=Switching)
    key = registry_key(registry_of(obj))
    del obj
    assert visits == [helper]
    assert value() is None and key not in glet.__dict__ and glet._links == []
    glet.switch()
    assert glet.dead


# ---- threads ---------------------------------------------------------------


def test_threads_keep_separate_values():
    calls = []

    class Counted(local):
        def __init__(self, tag):
            calls.append(threading.get_ident())
            self.tag = tag

    obj = Counted("initial")
    obj.value = "main thread"

    def in_thread():
        assert obj.tag == "initial" and not hasattr(obj, "value")
        obj.value = "worker"
        child = greenlet.greenlet(lambda: (hasattr(obj, "value"), obj.tag))
        return obj.value, child.switch(), threading.get_ident()

    value, child_view, worker = run_in_thread(in_thread)
    assert value == "worker"
    assert child_view == (False, "initial")
    assert obj.value == "main thread"
    assert calls == [threading.get_ident(), worker, worker]


def test_thread_values_freed_after_thread_ends():
    obj = Sub()
    value = run_in_thread(store_value, obj)
    # greenlet frees a finished thread's main greenlet from a pending call
    # that the main thread runs a little later; give it a bounded chance.
    for _ in range(200):
        gc.collect()
        if value() is None:
            break
        time.sleep(0.005)
    assert value() is None
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]


@pytest.mark.parametrize("cls", [greenlet.greenlet, Greenlet])
def test_suspended_greenlets_that_outlive_their_threads_free_their_values(cls):
    # greenlet cannot kill a greenlet whose thread has ended, so such a
    # greenlet's run never ends; what it stored goes when it is freed, as
    # for any greenlet. (Its thread's main greenlet is kept alive by
    # greenlet itself; it stores nothing here.)
    obj = local()
    handed = []
    values = []
    links = []

    def in_thread():
        def body():
            values.append(store_value(obj))
            greenlet.getcurrent().parent.switch()

        glet = cls(body)
        if cls is Greenlet:
            glet.rawlink(lambda g: links.append(type(g)))
        glet.switch()
        handed.append(glet)

    for _ in range(20):
        run_in_thread(in_thread)
    assert len(registry_dicts(obj)) == 21
    handed.clear()
    # A greenlet dropped before greenlet has seen its thread end is freed
    # from a pending call that the main thread runs a little later.
    for _ in range(200):
        gc.collect()
        if not any(value() for value in values):
            break
        time.sleep(0.005)
    assert [value() for value in values] == [None] * 20
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]
    assert links == ([Greenlet] * 20 if cls is Greenlet else [])


class OwnDel(Greenlet):
    """A subclass whose own __del__ does not call Greenlet's."""

    def __del__(self):
        pass


@pytest.mark.parametrize("cls, when", [
    (Greenlet, "dropped while its thread runs"),
    (OwnDel, "dropped while its thread runs"),
    (OwnDel, "dropped after its thread ended"),
])
def test_linked_greenlets_whose_run_never_ends_release_their_entries(cls, when):
    # The greenlets wait, suspended, in threads that then end, so greenlet can
    # never finish their runs: whatever they linked must run when they are
    # freed, or their entries stay under ids that new greenlets get.
    obj = local()
    handed, values = [], []
    parked = threading.Semaphore(0)
    dropped = threading.Event()

    def in_thread():
        def body():
            values.append(store_value(obj))
            greenlet.getcurrent().parent.switch()

        for _ in range(300):
            glet = cls(body)
            glet.switch()
            handed.append(glet)
        del glet
        parked.release()
        if when == "dropped while its thread runs":
            dropped.wait()

    threads = [threading.Thread(target=in_thread) for _ in range(8)]
    for thread in threads:
        thread.start()
    for _ in threads:
        parked.acquire()
    if when == "dropped after its thread ended":
        for thread in threads:
            thread.join()
    assert len(registry_dicts(obj)) == 1 + 8 * 300
    handed.clear()
    dropped.set()
    for thread in threads:
        thread.join()
    # greenlet frees a dead thread's greenlets from a pending call that the
    # main thread runs a little later.
    for _ in range(400):
        gc.collect()
        if len(registry_dicts(obj)) == 1:
            break
        time.sleep(0.005)
    assert list(registry_dicts(obj)) == [id(greenlet.getcurrent())]
    assert not any(value() for value in values)


def test_a_greenlet_that_never_ran_calls_its_links_when_freed():
    links = []
    glet = Greenlet(lambda: None)
    glet.rawlink(lambda g: links.append(type(g)))
    wrglet = weakref.ref(glet)
    del glet
    assert wrglet() is None and links == [Greenlet]


def test_local_dropped_while_another_thread_waits():
    obj = local()
    stored = threading.Event()
    release = threading.Event()
    result = {}

    def worker():
        result["value"] = store_value(obj)  # noqa: F821 (deleted below, after use)
        result["key"] = registry_key(registry_of(obj))  # noqa: F821 (deleted below, after use)
        stored.set()
        release.wait(30)
        result["left"] = [k for k in greenlet.getcurrent().__dict__ if k == result["key"]]

    thread = threading.Thread(target=worker)
    thread.start()
    assert stored.wait(30)
    del obj
    if FREE_THREADED:
        # There an object that dies in a thread other than the one that made
        # it (the worker's dictionary here) is freed when that thread runs
        # again or at the next collection, whichever comes first.
        gc.collect()
    assert result["value"]() is None
    release.set()
    thread.join(30)
    assert result["left"] == []


# ---- interpreter exit with daemon threads inside the module ----------------

DAEMONS_AT_EXIT = """
import threading, time
from tarnix._local import all_local_dicts_for_greenlet, local

class Waiting(local):
    def __init__(self):
        # The main thread constructs; every other thread stays inside its
        # first access, in the module's own frames, until the interpreter ends.
        while threading.current_thread() is not threading.main_thread():
            time.sleep(0.0001)

objects = [Waiting() for _ in range(4)]
for i in range(16):
    threading.Thread(target=lambda obj=objects[i % 4]: obj.x, daemon=True).start()
time.sleep(0.05)
print("exiting")
"""


def test_interpreter_exit_with_daemon_threads_inside_the_module():
    # CPython ends such threads with pthread_exit once it has finalised; no
    # frame of the module may then release references without the GIL.
    # -X dev makes any allocator call without the GIL fatal.
    for _ in range(10):
        result = run_python(DAEMONS_AT_EXIT, "-X", "dev")
        assert (result.returncode, result.stdout.strip()) == (0, "exiting"), result.stderr[-2000:]
