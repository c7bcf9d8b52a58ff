"""The registry's memo of its last lookup: on, and never stale.

A greenlet that uses an object again, with nothing changed in between, is
answered without a lookup in the registry's ``dicts``. A key planted in
``dicts`` with the same hash as a greenlet's id sits first on that id's
probe path, so every lookup for the greenlet compares with it: counting
the comparisons shows whether the lookup ran.

Two more ways for a memo to go stale are tested where their behaviour is:
a greenlet dying and a new one taking its address (test_lifetimes), and an
entry deleted and re-created (test_registry).
"""

import contextvars
import copy
import gc
import threading

import greenlet
import pytest

from tarnix._local import local

from conftest import entry_parts, registry_dicts, registry_of


class Collider:
    """A key that shares a greenlet id's hash and counts the lookups that reach it."""

    def __init__(self, greenlet_id):
        self.hash = hash(greenlet_id)
        self.compared = 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.compared += 1
        return False


@pytest.fixture
def planted():
    """Plants a collider for a greenlet's id in an object's registry, and takes it out again."""
    plants = []

    def plant(obj, glet):
        collider = Collider(id(glet))
        registry_dicts(obj)[collider] = None
        plants.append((obj, collider))
        return collider

    yield plant
    for obj, collider in plants:
        del registry_dicts(obj)[collider]


@pytest.mark.parametrize("cls", [local, type("Sub", (local,), {"default": 1})], ids=["local", "subclass"])
def test_repeated_use_in_one_greenlet_skips_the_lookup(planted, cls):
    obj = cls()

    def body():
        obj.x = 1  # creates this greenlet's entry
        obj.x  # a lookup that finds it: the memo now holds it
        start = collider.compared
        for _ in range(20):
            obj.x
            obj.x = 2
            obj.__dict__
            del obj.x
            obj.x = 1
        during = collider.compared - start
        greenlet.getcurrent().parent.switch(during)
        obj.x
        return collider.compared - start - during

    glet = greenlet.greenlet(body)
    collider = planted(obj, glet)
    assert glet.switch() == 0
    # Another greenlet's use moves the memo away, so the next use in this
    # one runs the lookup again, which the collider sees: it does observe
    # lookups. (CPython 3.12 may compare twice in one lookup.)
    obj.y = 1
    assert glet.switch() >= 1


def test_copy_replacing_the_entry_is_seen():
    class Noting(local):
        init_dicts = []

        def __init__(self):
            self.made_in_init = True
            # Found by a lookup: the memo of the new object holds this
            # dictionary when the copy replaces the entry.
            type(self).init_dicts.append(self.__dict__)

    obj = Noting()
    obj.value = ["shared"]
    twin = copy.copy(obj)
    assert twin.__dict__ is not Noting.init_dicts[-1]
    assert twin.__dict__ == {"made_in_init": True, "value": ["shared"]}
    assert twin.value is obj.value


def test_entry_recreated_in_place_is_seen(capi_client):
    obj = local()
    obj.x = 1
    old = obj.__dict__  # found by a lookup: the memo holds it
    current = greenlet.getcurrent()
    entry = registry_dicts(obj)[id(current)]
    new = capi_client.create_dict(registry_of(obj), current, id(current))
    assert registry_dicts(obj)[id(current)] is not entry
    assert entry_parts(registry_dicts(obj)[id(current)])[1] is new
    assert obj.__dict__ is new and new == {} and old == {"x": 1}
    assert not hasattr(obj, "x")


def test_every_switch_moves_the_stamp_and_nothing_else_does(capi_client):
    # The memo answers for the greenlet it saw last while the stamp stays
    # put; the start-up check turns it off where greenlet does not move the
    # stamp on a switch, which would leave only the slower lookup. Between
    # two neighbouring stamps below lies exactly one switch.
    take = capi_client.switch_stamp
    stamps = [take()]

    def body():
        stamps.append(take())
        try:
            greenlet.getcurrent().parent.switch()
        except LookupError:
            stamps.append(take())
        greenlet.getcurrent().parent.switch()
        stamps.append(take())

    glet = greenlet.greenlet(body)
    glet.switch()
    stamps.append(take())
    glet.throw(LookupError)
    stamps.append(take())
    glet.switch()  # it finishes
    stamps.append(take())
    assert take() == take()
    assert len({stamp[:2] for stamp in stamps}) == 1 and len(stamps) == 7
    versions = [stamp[2] for stamp in stamps]
    assert all(earlier < later for earlier, later in zip(versions, versions[1:])), versions


# Every way control passes from one greenlet to another, right after the
# first one used the object (so the memo holds its dictionary): the one that
# runs next must still read its own value.
def _switch(obj, seen):
    glet = greenlet.greenlet(lambda: (_look(obj, seen, "A"), greenlet.getcurrent().parent.switch()))
    glet.switch()
    return glet


def _finish(obj, seen):
    greenlet.greenlet(lambda: _look(obj, seen, "A")).switch()


def _raise_out(obj, seen):
    def body():
        _look(obj, seen, "A")
        raise LookupError

    with pytest.raises(LookupError):
        greenlet.greenlet(body).switch()


def _thrown_into(obj, seen):
    def body():
        try:
            greenlet.getcurrent().parent.switch()
        except LookupError:
            _look(obj, seen, "A")
            greenlet.getcurrent().parent.switch()

    glet = greenlet.greenlet(body)
    glet.switch()
    glet.throw(LookupError)
    return glet


def _killed(obj, seen):
    def body():
        try:
            greenlet.getcurrent().parent.switch()
        finally:
            _look(obj, seen, "A")

    glet = greenlet.greenlet(body)
    glet.switch()
    del glet  # GreenletExit runs the finally in the greenlet, then comes back
    gc.collect()


def _own_context(obj, seen):
    glet = greenlet.greenlet(lambda: (_look(obj, seen, "A"), greenlet.getcurrent().parent.switch()))
    glet.gr_context = contextvars.copy_context()
    glet.switch()
    return glet


def _inside_context_run(obj, seen):
    glet = greenlet.greenlet(lambda: (_look(obj, seen, "A"), greenlet.getcurrent().parent.switch()))
    contextvars.copy_context().run(lambda: (glet.switch(), _look(obj, seen, "main")))
    return glet


def _shared_generator(obj, seen):
    def reads():
        while True:
            yield obj.x

    gen = reads()
    def body():
        obj.x = "A"
        seen.append(("A", next(gen)))
        greenlet.getcurrent().parent.switch()

    glet = greenlet.greenlet(body)
    glet.switch()
    seen.append(("main", next(gen)))
    return glet


def _other_thread(obj, seen):
    thread = threading.Thread(target=lambda: greenlet.greenlet(lambda: _look(obj, seen, "A")).switch())
    thread.start()
    thread.join()


def _look(obj, seen, who):
    if who != "main":
        obj.x = who
    seen.append((who, obj.x))


@pytest.mark.parametrize("transfer", [_switch, _finish, _raise_out, _thrown_into, _killed, _own_context,
                                      _inside_context_run, _shared_generator, _other_thread],
                         ids=lambda f: f.__name__.strip("_"))
@pytest.mark.parametrize("cls", [local, type("Sub", (local,), {"default": 1})], ids=["local", "subclass"])
def test_each_greenlet_reads_its_own_value_right_after_another_used_it(cls, transfer):
    obj = cls()
    obj.x = "main"
    seen = []
    kept = transfer(obj, seen)
    _look(obj, seen, "main")
    assert seen[0] == ("A", "A")
    assert all(value == who for who, value in seen), seen
    assert obj.__dict__ == {"x": "main"}
    del kept


def test_import_under_a_greenlet_trace_function_makes_no_switch(fresh_python):
    # The start-up check of switch stamps switches greenlets, which a trace
    # function would see; with one set it is skipped, and the module still
    # keeps every greenlet's values apart.
    out = fresh_python("""
        import greenlet
        events = []
        greenlet.settrace(lambda event, args: events.append(event))
        from tarnix._local import local
        greenlet.settrace(None)
        print(events)
        obj = local()
        obj.x = "main"
        obj.x
        def body():
            obj.x = "A"
            obj.x
            greenlet.getcurrent().parent.switch()
        glet = greenlet.greenlet(body)
        glet.switch()
        print(obj.x)
    """)
    assert out.split() == ["[]", "main"]
