"""The operations that the benchmarks measure, each beside its references.

One row is one operation. Its variants do the same work through different
tools: tarnix's ``local`` first, then ``threading.local``, ``ContextVar``, the
pure-Python ``_threading_local.local`` and a floor (a plain attribute, a plain
dict), and, where the operation carries a fixed cost that every variant pays
(the timing loop, a greenlet switch, starting a greenlet), a baseline that does
only that, so that reports can take it off.

A variant is described by ``prepare(n)``, which does all set-up for about ``n``
operations and returns what to run; the timing run (``run.py``) times that call
and the instruction counter (``icount.py``) counts it, so both measure exactly
the same work.

One variant, ``floor local``, is the benchmarks' own compiled module
(``bench/floor``): the same objects as tarnix makes, by the steps the data
model forces and no more. Rows that have it show what tarnix spends beyond
what its data model costs, measured by the same Python code in the same
harness.
"""

import _threading_local
import collections
import contextvars
import copy
import gc
import importlib
import itertools
import json
import math
import os
import queue
import subprocess
import sys
import threading
import timeit
from typing import Any, Callable, NamedTuple, Optional

import greenlet
from greenlet import getcurrent

from tarnix._local import local

ROLES = ("tarnix", "reference", "floor", "baseline")

FLOOR_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor")


def _import_floor():
    # Built beside the benchmarks, never installed; the sanitizer build can
    # only be loaded where the sanitizer runtimes are preloaded.
    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    folder = os.path.join(FLOOR_DIR, "lib", variant)
    sys.path.insert(0, folder)
    try:
        return importlib.import_module("_floor")
    except ImportError as exc:
        raise ImportError(f"the benchmarks' floor module is not built for {sys.executable}: run "
                          f"{sys.executable} {os.path.join(FLOOR_DIR, 'build.py')} (make bench does)") from exc
    finally:
        sys.path.remove(folder)


_floor = _import_floor()

# The floor variant's name, and how close to it a row must come where the
# data model itself is what costs.
FLOOR = "floor local"
FLOOR_LIMIT = 1.15


class Target(NamedTuple):
    reference: str  # the variant that tarnix is compared with
    limit: float  # the largest acceptable ratio tarnix / reference


class Prepared(NamedTuple):
    run: Callable[[], Any]
    ops: int
    cleanup: Optional[Callable[[], Any]] = None


class Variant:
    def __init__(self, name, prepare, role="reference", open=None, close=None, structural=True, gc=False):
        assert role in ROLES, role
        self.name = name
        self.role = role
        self.prepare = prepare
        self._open = open
        self._close = close
        # True when the batch size changes what exists while it runs (how many
        # greenlets or objects); all variants of such a row then run batches
        # of one size, or the cache would favour the smaller ones.
        self.structural = structural
        # True when the collector runs while the batch does, as it would in
        # the application measured; both harnesses collect just before.
        self.gc = gc

    def open(self):
        if self._open:
            self._open()

    def close(self):
        if self._close:
            self._close()


class Row:
    def __init__(self, id, group, title, variants, target=None, icount=None, unit="ns", params=None,
                 icount_quick=None, whole_run=False):
        self.id = id
        self.group = group
        self.title = title
        self.variants = variants
        # Target(reference, limit) or (reference, limit), or a list of them:
        # the largest acceptable ratios tarnix / reference
        targets = [] if target is None else [target] if isinstance(target[0], str) else list(target)
        self.targets = [Target(*t) for t in targets]
        # (n1, n2) operations for the instruction counter, or None to leave it out
        self.icount = icount
        # The same for its quick profile, where a tenth of icount would not do
        self.icount_quick = icount_quick
        self.unit = unit
        self.params = params or {}
        # True when the whole run's figures matter beside the net ones.
        self.whole_run = whole_run
        names = [v.name for v in variants]
        assert len(set(names)) == len(names), names
        assert variants[0].role == "tarnix" and sum(v.role == "tarnix" for v in variants) == 1, id
        assert sum(v.role == "baseline" for v in variants) <= 1, id
        assert all(t.reference in names for t in self.targets), id

    def icount_sizes(self, quick):
        """(n1, n2) for the instruction counter: the quick profile's are a tenth
        as large unless the row gives its own."""
        if not quick:
            return self.icount
        if self.icount_quick:
            return self.icount_quick
        n1, n2 = self.icount
        return max(1, n1 // 10), max(2, n2 // 10)

    @property
    def shared_size(self):
        return any(v.structural for v in self.variants)

    @property
    def baseline(self):
        return next((v for v in self.variants if v.role == "baseline"), None)

    @property
    def floor(self):
        """The floor local's variant, where the row has one."""
        return next((v for v in self.variants if v.name == FLOOR), None)


def verdicts(row, ratio):
    """Each target of ``row``, judged by ``ratio(name)``: tarnix / that variant,
    or None where no ratio can be told.

    Where the row has a floor local, a target against another variant also
    says what the floor achieves against it (floor / reference) and whether
    tarnix is within FLOOR_LIMIT of the floor: a row that the data model
    itself keeps from its target counts as done when tarnix is that close.
    """
    floor = row.floor
    over_floor = ratio(floor.name) if floor else None
    out = []
    for target in row.targets:
        r = ratio(target.reference)
        verdict = {"reference": target.reference, "max_ratio": target.limit, "ratio": r,
                   "met": None if r is None else r <= target.limit,
                   "against_floor": floor is not None and target.reference == floor.name}
        if floor and not verdict["against_floor"]:
            verdict["floor_ratio"] = r / over_floor if r and over_floor else None
            verdict["tarnix_over_floor"] = over_floor
            verdict["within_floor"] = None if over_floor is None else over_floor <= FLOOR_LIMIT
        out.append(verdict)
    return out


def _mark(met):
    return {True: "met", False: "NOT met", None: "not measured"}[met]


def fmt_ratio(r):
    return "-" if r is None else f"{r:.2f}"


def verdict_lines(verdicts):
    """The printed form of ``verdicts()``, one line per target."""
    lines = []
    for v in verdicts:
        line = f"  target: tarnix <= {v['max_ratio']:.2f} x {v['reference']}"
        if v["against_floor"]:
            line += " (directly: the same Python code in the same harness)"
        lines.append(line + f": {fmt_ratio(v['ratio'])}, {_mark(v['met'])}")
        if "floor_ratio" in v:
            lines.append(f"          {FLOOR} is {fmt_ratio(v['floor_ratio'])} x that; tarnix / {FLOOR} "
                         f"{fmt_ratio(v['tarnix_over_floor'])} (<= {FLOOR_LIMIT:.2f}: {_mark(v['within_floor'])})")
    return lines


# Sizes of the structures, per profile: a full run, a tiny smoke run, and the
# instruction counter (which runs under valgrind, about 50 times slower).
SIZES = {
    "full": dict(live=(1, 100, 10_000, 100_000), death_holders=32, memory_holders=20, memory_locals=100,
                 import_runs=8, requests=10_000, burst=100_000, burst_locals=(100, 10_000)),
    "quick": dict(live=(1, 10, 100, 1000), death_holders=4, memory_holders=10, memory_locals=50, import_runs=1,
                  requests=200, burst=1000, burst_locals=(10, 1000)),
    "icount": dict(live=(1, 100, 10_000, 100_000), death_holders=32, memory_holders=20, memory_locals=100,
                   import_runs=1, requests=10_000, burst=100_000, burst_locals=(100, 10_000)),
}


def _count_label(n):
    if n >= 1000 and n % 1000 == 0:
        return f"{n // 1000}k"
    return str(n)


# ---------------------------------------------------------------------------
# A server's requests: the main greenlet, a round-robin scheduler, starts N
# greenlets at once; each sets 3 values on each of 2 module-level stores,
# switches back to the scheduler 3 times, reads one value after each return,
# reads all 6 back and ends; the scheduler drops each greenlet once it has
# ended. The collector runs, as it would in the server. The variants differ
# only in the stores; the baseline switches the same way and stores nothing.
# One batch is one or more such runs of N requests.


class RequestState:
    """What a ContextVar user keeps a request's values in: a plain object."""


class GreenletStore:
    """What users write by hand: values in a dict per greenlet, keyed by the
    greenlet, which the request removes when it ends (it would otherwise keep
    every greenlet alive)."""

    __slots__ = ("_store",)

    def __init__(self):
        object.__setattr__(self, "_store", {})

    def __getattr__(self, name):
        try:
            return self._store[getcurrent()][name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        store = self._store
        current = getcurrent()
        try:
            store[current][name] = value
        except KeyError:
            store[current] = {name: value}

    def release(self):
        self._store.pop(getcurrent(), None)


def _attribute_request(s1, s2, back):
    def request():
        s1.a = 1
        s1.b = 2
        s1.c = 3
        s2.a = 1
        s2.b = 2
        s2.c = 3
        back()
        x = s1.a
        back()
        x = s2.b
        back()
        x = s1.c
        x = s1.a, s1.b, s1.c, s2.a, s2.b, s2.c
        return x

    return request


def _handwritten_request(s1, s2, back):
    def request():
        try:
            s1.a = 1
            s1.b = 2
            s1.c = 3
            s2.a = 1
            s2.b = 2
            s2.c = 3
            back()
            x = s1.a
            back()
            x = s2.b
            back()
            x = s1.c
            x = s1.a, s1.b, s1.c, s2.a, s2.b, s2.c
            return x
        finally:
            s1.release()
            s2.release()

    return request


def _contextvar_request(v1, v2, back):
    def request():
        first = RequestState()
        v1.set(first)
        first.a = 1
        first.b = 2
        first.c = 3
        second = RequestState()
        v2.set(second)
        second.a = 1
        second.b = 2
        second.c = 3
        back()
        x = v1.get().a
        back()
        x = v2.get().b
        back()
        x = v1.get().c
        x = v1.get().a, v1.get().b, v1.get().c, v2.get().a, v2.get().b, v2.get().c
        return x

    return request


def _no_storage_request(s1, s2, back):
    def request():
        back()
        back()
        back()

    return request


def _schedule(request, count):
    queue = collections.deque([greenlet.greenlet(request) for _ in range(count)])
    popleft, append = queue.popleft, queue.append
    while queue:
        g = popleft()
        g.switch()
        if not g.dead:
            append(g)


def _request_variant(name, role, make_request, stores, count):
    def prepare(n):
        runs = max(1, math.ceil(n / count))
        request = make_request(*stores, greenlet.getcurrent().switch)

        def run():
            for _ in range(runs):
                _schedule(request, count)

        return Prepared(run, runs * count)

    # The number of requests at once is the row's, whatever the batch size.
    return Variant(name, prepare, role, structural=False, gc=True)


def _request_rows(sizes):
    count = sizes["requests"]
    variants = [
        _request_variant("tarnix local", "tarnix", _attribute_request, (local(), local()), count),
        _request_variant("ContextVar holding an object", "reference", _contextvar_request,
                         (contextvars.ContextVar("first"), contextvars.ContextVar("second")), count),
        _request_variant("hand-written dict per greenlet", "reference", _handwritten_request,
                         (GreenletStore(), GreenletStore()), count),
        _request_variant(FLOOR, "floor", _attribute_request, (_floor.local(), _floor.local()), count),
        _request_variant("no storage", "baseline", _no_storage_request, (None, None), count),
    ]
    return [Row("request", "request", f"a request: {_count_label(count)} greenlets at once, 2 stores, 3 switches, "
                "per request", variants,
                target=[("hand-written dict per greenlet", 1.0), ("ContextVar holding an object", 1.8)],
                icount=(count, 2 * count), icount_quick=(count, 2 * count), params={"greenlets": count},
                whole_run=True)]


# ---------------------------------------------------------------------------
# Classes: the same shape of subclass for every kind of local object.


def _returning(value):
    def method(self):
        return value

    return method


def _members(base, name, methods=0, slot=True, getattr_hook=False, init=False):
    body: dict[str, Any] = {"default": 1}

    def method(self):
        return 1

    body["method"] = method
    body["prop"] = property(lambda self: 1)
    if slot:
        body["__slots__"] = ("slot",)
    if getattr_hook:
        body["__getattr__"] = lambda self, attr: None
    if init:
        def __init__(self, a, b=None):
            self.value = a

        body["__init__"] = __init__
    for i in range(methods):
        body[f"m{i}"] = _returning(i)
    return type(name, (base,), body)


class Plain:
    pass


KINDS = {
    # name: (base class, role)
    "tarnix local": (local, "tarnix"),
    "threading.local": (threading.local, "reference"),
    "_threading_local": (_threading_local.local, "reference"),
    "plain attribute": (Plain, "floor"),
}


def _classes(**shape):
    return {kind: _members(base, kind.replace(" ", "_").replace(".", "_") + "_sub", **shape)
            for kind, (base, _) in KINDS.items()}


SUB = _classes()
SUB_GETATTR = _classes(getattr_hook=True)
SUB_INIT = _classes(init=True, slot=False)
# The floor local's subclass of that shape, for the first use that runs __init__.
FLOOR_SUB_INIT = _members(_floor.local, "floor_local_sub", init=True, slot=False)
SUB_50 = _classes(methods=50, slot=False)

# With a subclass the names say so in the variant column.
SUB_NAMES = {
    "tarnix local": "tarnix local subclass",
    "threading.local": "threading.local subclass",
    "_threading_local": "_threading_local subclass",
    "plain attribute": "plain class",
}


# ---------------------------------------------------------------------------
# Statements timed in a compiled loop, the way timeit runs them.


def _stmt_prepare(code, namespace):
    def prepare(n):
        timer = timeit.Timer(code, globals=namespace)
        it = itertools.repeat(None, n)
        return Prepared(lambda: timer.inner(it, timeit.default_timer), n)

    return prepare


def stmt(name, code, role="reference", **namespace):
    return Variant(name, _stmt_prepare(code, namespace), role, structural=False)


def loop_baseline():
    return stmt("empty loop", "pass", role="baseline")


def _with_value(obj, slot=False):
    obj.value = 1
    if slot:
        obj.slot = 1
    return obj


def _plain_objects():
    return {kind: _with_value(base()) for kind, (base, _) in KINDS.items()}


def _sub_objects(classes, slot=True):
    return {kind: _with_value(cls(), slot=slot) for kind, cls in classes.items()}


def _contextvars():
    var = contextvars.ContextVar("var")
    var.set(1)
    dvar = contextvars.ContextVar("dvar")
    dvar.set({"value": 1})
    mvar = contextvars.ContextVar("mvar")
    return dict(var=var, dvar=dvar, mvar=mvar)


def _object_variants(objects, code, sub=False):
    out = []
    for kind, obj in objects.items():
        name = SUB_NAMES[kind] if sub else kind
        out.append(stmt(name, code, role=KINDS[kind][1], obj=obj))
    return out


def _micro_rows():
    plain = _plain_objects()
    sub = _sub_objects(SUB)
    sub_getattr = _sub_objects(SUB_GETATTR, slot=True)
    cv = _contextvars()
    d = {"value": 1}
    miss = "try:\n    obj.missing\nexcept AttributeError:\n    pass"
    cv_miss = "try:\n    mvar.get()\nexcept LookupError:\n    pass"
    d_miss = "try:\n    d['missing']\nexcept KeyError:\n    pass"

    def tl_target(ratio):
        return ("threading.local", ratio)

    def sub_target(ratio):
        return ("threading.local subclass", ratio)

    small = (2_000, 12_000)

    def row(id, title, code, cv_codes=(), dict_code=None, target=None, objects=plain, is_sub=False):
        variants = _object_variants(objects, code, sub=is_sub)
        for name, c in cv_codes:
            variants.append(stmt(name, c, **cv))
        if dict_code:
            variants.append(stmt("plain dict", dict_code, role="floor", d=dict(d)))
        variants.append(loop_baseline())
        return Row(id, "attributes", title, variants, target=target, icount=small)

    return [
        row("read_hit", "read hit", "obj.value",
            [("ContextVar.get", "var.get()"), ("ContextVar holding a dict", "dvar.get()['value']")],
            "d['value']", tl_target(0.8)),
        row("read_hit_sub", "read hit, subclass", "obj.value", target=sub_target(0.8), objects=sub, is_sub=True),
        row("assign", "assign", "obj.value = 2",
            [("ContextVar.set", "var.set(2)"), ("ContextVar holding a dict", "dvar.get()['value'] = 2")],
            "d['value'] = 2", tl_target(0.8)),
        row("assign_sub", "assign, subclass", "obj.value = 2", target=sub_target(0.8), objects=sub, is_sub=True),
        row("delete", "assign + delete", "obj.extra = 2\ndel obj.extra",
            [("ContextVar.set + reset", "var.reset(var.set(2))"),
             ("ContextVar holding a dict", "x = dvar.get()\nx['extra'] = 2\ndel x['extra']")],
            "d['extra'] = 2\ndel d['extra']"),
        row("dict", "__dict__", "obj.__dict__", [("ContextVar holding a dict", "dvar.get()")]),
        row("read_miss", "read miss (AttributeError caught)", miss,
            [("ContextVar.get (LookupError caught)", cv_miss)], d_miss, tl_target(1.2)),
        row("read_miss_sub", "read miss, subclass", miss, target=sub_target(1.2), objects=sub, is_sub=True),
        row("getattr_default", "getattr(obj, 'missing', None)", "getattr(obj, 'missing', None)",
            [("ContextVar.get(None), unset", "mvar.get(None)")], "d.get('missing')", tl_target(1.2)),
        row("getattr_default_sub", "getattr(obj, 'missing', None), subclass", "getattr(obj, 'missing', None)",
            target=sub_target(1.2), objects=sub, is_sub=True),
        row("class_default", "class default, subclass", "obj.default", target=sub_target(1.2), objects=sub,
            is_sub=True),
        row("method", "method call, subclass", "obj.method()", target=sub_target(1.2), objects=sub, is_sub=True),
        row("property", "property, subclass", "obj.prop", target=sub_target(1.2), objects=sub, is_sub=True),
        row("slot", "slot, subclass", "obj.slot", target=sub_target(1.2), objects=sub, is_sub=True),
        row("getattr_fallback", "__getattr__ fallback, subclass", "obj.missing", target=sub_target(1.2),
            objects=sub_getattr, is_sub=True),
    ]


# ---------------------------------------------------------------------------
# First read after a switch: the main greenlet switches round-robin between N
# live greenlets, and each reads once per visit before switching back.


class _LiveGreenlets:
    def __init__(self, count, start, read, namespace):
        self.count = count
        self.namespace = namespace
        self.start = start  # what each greenlet does once, before its first read
        self.read = read  # the read, as code compiled into the greenlet's loop
        self.greenlets: list[greenlet.greenlet] = []
        self.running = [False]

    def open(self):
        namespace: dict[str, Any] = {}
        running = self.running
        running[0] = True
        main = greenlet.getcurrent()
        src = (
            "def body(start, main, running):\n"
            "    start()\n"
            "    main.switch()\n"
            "    while running[0]:\n"
            f"        {self.read}\n"
            "        main.switch()\n"
        )
        exec(src, self.namespace, namespace)
        body = namespace["body"]
        self.greenlets = [greenlet.greenlet(body) for _ in range(self.count)]
        for g in self.greenlets:
            g.switch(self.start, main, running)

    def close(self):
        self.running[0] = False
        for g in self.greenlets:
            g.switch()
        self.greenlets = []

    def prepare(self, n):
        passes = max(1, math.ceil(n / self.count))
        gs = self.greenlets

        def run():
            for _ in range(passes):
                for g in gs:
                    g.switch()

        return Prepared(run, passes * self.count)


def _live_variant(name, role, count, start, read, **namespace):
    live = _LiveGreenlets(count, start, read, namespace)
    return Variant(name, live.prepare, role, open=live.open, close=live.close)


def _switch_rows(sizes):
    rows = []
    # Ids name the position in the list of sizes, so a quick run reports the
    # same rows; so does what the instruction counter takes.
    for count, nominal in zip(sizes["live"], SIZES["full"]["live"]):
        obj = local()
        tl = threading.local()
        tl.value = 1
        plain = _with_value(Plain())
        var = contextvars.ContextVar("var")
        dvar = contextvars.ContextVar("dvar")

        def own_value(obj=obj):
            obj.value = 1

        floor = _floor.local()

        def floor_value(floor=floor):
            floor.value = 1

        variants = [
            _live_variant("tarnix local", "tarnix", count, own_value, "obj.value", obj=obj),
            _live_variant("threading.local", "reference", count, lambda: None, "obj.value", obj=tl),
            _live_variant("ContextVar.get", "reference", count, lambda var=var: var.set(1), "var.get()", var=var),
            _live_variant("ContextVar holding a dict", "reference", count, lambda dvar=dvar: dvar.set({"value": 1}),
                          "dvar.get()['value']", dvar=dvar),
            _live_variant("plain attribute", "floor", count, lambda: None, "obj.value", obj=plain),
            _live_variant(FLOOR, "floor", count, floor_value, "obj.value", obj=floor),
            _live_variant("switch only", "baseline", count, lambda: None, "pass"),
        ]
        label = _count_label(count)
        # A batch visits every live greenlet once per pass: with many of them,
        # one pass and two are the smallest batches that differ, quick or not.
        n = (1000, 21000) if count <= 100 else (count, 2 * count)
        rows.append(Row(f"switch_read_{_count_label(nominal)}", "switch",
                        f"first read after a switch, {label} live greenlet{'s' if count != 1 else ''}", variants,
                        target=("ContextVar.get", 1.3 if nominal <= 100 else 1.5),
                        icount=n if nominal <= 10_000 else None,
                        icount_quick=n if count > 100 else None, params={"live_greenlets": count}))
    return rows


# ---------------------------------------------------------------------------
# First use of an object in a new greenlet: set-up creates n greenlets; the
# timed part starts each, which makes its first access and switches back.
# They stay alive until the clean-up, so their deaths are not timed here.


def _first_use_variant(name, role, first):
    def prepare(n):
        main = greenlet.getcurrent()

        def body():
            first()
            main.switch()

        gs = [greenlet.greenlet(body) for _ in range(n)]

        def run():
            for g in gs:
                g.switch()

        def cleanup():
            for g in gs:
                g.switch()
            gs.clear()

        return Prepared(run, n, cleanup)

    return Variant(name, prepare, role)


def _first_use_rows():
    var = contextvars.ContextVar("var")
    dvar = contextvars.ContextVar("dvar")
    var2 = contextvars.ContextVar("var2")
    dvar2 = contextvars.ContextVar("dvar2")
    plain = Plain()

    def refs():
        def cv_set():
            var.set(1)

        def cv_dict():
            dvar.set({"value": 1})

        def floor():
            plain.value = 1

        return [
            _first_use_variant("ContextVar.set", "reference", cv_set),
            _first_use_variant("ContextVar holding a dict", "reference", cv_dict),
            _first_use_variant("plain attribute", "floor", floor),
            _first_use_variant("new greenlet only", "baseline", lambda: None),
        ]

    def set_value(name, role, obj):
        def first():
            obj.value = 1

        return _first_use_variant(name, role, first)

    def set_values(name, role, o1, o2):
        def first():
            o1.value = 1
            o2.value = 1

        return _first_use_variant(name, role, first)

    def cv_two():
        var.set(1)
        var2.set(1)

    def cv_dict_two():
        dvar.set({"value": 1})
        dvar2.set({"value": 1})

    # The floor goes before the baseline, so that the variants keep their places.
    def with_floor(variants, floor):
        return variants[:-1] + [floor, variants[-1]]

    n = (200, 2200)
    return [
        Row("first_use", "first use", "first use in a new greenlet, local()",
            with_floor([set_value("tarnix local", "tarnix", local())] + refs(),
                       set_value(FLOOR, "floor", _floor.local())),
            target=("ContextVar.set", 2.0), icount=n),
        Row("first_use_2", "first use", "first use in a new greenlet, a request's two local() objects",
            [set_values("tarnix local", "tarnix", local(), local()),
             _first_use_variant("two ContextVar.set", "reference", cv_two),
             _first_use_variant("two ContextVars holding a dict", "reference", cv_dict_two),
             set_values(FLOOR, "floor", _floor.local(), _floor.local()),
             _first_use_variant("new greenlet only", "baseline", lambda: None)],
            target=("two ContextVar.set", 1.6), icount=n),
        Row("first_use_sub", "first use", "first use in a new greenlet, subclass",
            [set_value("tarnix local", "tarnix", SUB["tarnix local"]())] + refs(), icount=n),
        Row("first_use_init", "first use", "first use in a new greenlet, subclass with __init__(a, b)",
            with_floor([set_value("tarnix local", "tarnix", SUB_INIT["tarnix local"](1, b=2))] + refs(),
                       set_value(FLOOR, "floor", FLOOR_SUB_INIT(1, b=2))),
            target=("ContextVar.set", 3.0), icount=n),
    ]


# ---------------------------------------------------------------------------
# Creation: n objects made in a loop and kept, so that their deaths are not timed.


def _create_variant(name, role, factory):
    def prepare(n):
        kept = []
        rng = range(n)

        def run():
            kept.append([factory() for _ in rng])

        return Prepared(run, n, kept.clear)

    return Variant(name, prepare, role)


def _creation_rows():
    def row(id, title, classes, extra=(), target=None, icount=(50, 550)):
        variants = [_create_variant(SUB_NAMES[k] if classes is not None else k, KINDS[k][1],
                                    (classes or {kk: b for kk, (b, _) in KINDS.items()})[k]) for k in KINDS]
        return Row(id, "creation", title, variants + list(extra), target=target, icount=icount)

    cv = _create_variant("ContextVar()", "reference", lambda: contextvars.ContextVar("v"))
    return [
        row("create", "create local()", None, extra=[cv, _create_variant(FLOOR, "floor", _floor.local)],
            target=("threading.local", 2.0)),
        row("create_sub", "create a subclass", SUB, target=("threading.local subclass", 10.0)),
        row("create_sub50", "create a subclass with 50 methods", SUB_50, icount=(20, 220)),
    ]


# ---------------------------------------------------------------------------
# Greenlet death: set-up runs greenlets that each touch L objects to their end
# and keeps them; the timed part drops them, which frees what they stored.


def _greenlet_death_variant(name, role, per_object, objects_count, make_objects):
    def prepare(n):
        objs = make_objects(objects_count)
        count = max(1, math.ceil(n / objects_count))

        def body():
            for o in objs:
                per_object(o)

        gs = [greenlet.greenlet(body) for _ in range(count)]
        for g in gs:
            g.switch()
        del g
        held = [gs]
        del gs
        # A finished greenlet drops its run function, and with it the only
        # other reference to the objects: they must outlive the greenlets, or
        # they would die first and leave the greenlets nothing to clean up.
        kept = [objs]

        def run():
            held.clear()

        return Prepared(run, count * objects_count, kept.clear)

    return Variant(name, prepare, role)


def _set_value(o):
    o.value = 1


def _set_one(v):
    v.set(1)


def _set_dict(v):
    v.set({"value": 1})


def _keep_dict(o):
    # A plain dict per object, kept on the greenlet and freed with it.
    greenlet.getcurrent().__dict__[o] = {"value": 1}


def _greenlet_death_rows():
    rows = []
    def make_vars(k):
        return [contextvars.ContextVar(f"v{i}") for i in range(k)]

    for objects_count in (1, 10):
        variants = [
            _greenlet_death_variant("tarnix local", "tarnix", _set_value, objects_count,
                                    lambda k: [local() for _ in range(k)]),
            _greenlet_death_variant("ContextVar holding a dict", "reference", _set_dict, objects_count, make_vars),
            _greenlet_death_variant("ContextVar", "reference", _set_one, objects_count, make_vars),
            _greenlet_death_variant("plain dict", "floor", _keep_dict, objects_count,
                                    lambda k: [f"k{i}" for i in range(k)]),
            _greenlet_death_variant(FLOOR, "floor", _set_value, objects_count,
                                    lambda k: [_floor.local() for _ in range(k)]),
            _greenlet_death_variant("greenlet death only", "baseline", lambda o: None, objects_count,
                                    lambda k: [None] * k),
        ]
        rows.append(Row(f"greenlet_death_{objects_count}", "death",
                        f"greenlet death, per (greenlet, object), {objects_count} per greenlet", variants,
                        target=(FLOOR, FLOOR_LIMIT), icount=(200, 2200),
                        params={"objects": objects_count}))
    return rows


# ---------------------------------------------------------------------------
# Local death: G live holders (greenlets for tarnix, threads for the thread
# locals) each give L objects a value; the timed part drops the L objects.


class GreenletHolders:
    def __init__(self, count):
        self.count = count
        self.greenlets: list[greenlet.greenlet] = []

    def open(self):
        main = greenlet.getcurrent()

        def body():
            while True:
                job = main.switch()
                if job is None:
                    return
                job()
                # Nothing of the job stays referenced while the greenlet waits.
                job = None

        self.greenlets = [greenlet.greenlet(body) for _ in range(self.count)]
        for g in self.greenlets:
            g.switch()

    def run(self, job):
        for g in self.greenlets:
            g.switch(job)

    def close(self):
        for g in self.greenlets:
            g.switch(None)
        self.greenlets = []


class ThreadHolders:
    def __init__(self, count):
        self.count = count
        self.threads: list[tuple[threading.Thread, queue.Queue]] = []
        self.done: queue.Queue = queue.Queue()

    def open(self):
        def work(jobs):
            while True:
                job = jobs.get()
                if job is None:
                    return
                job()
                job = None
                self.done.put(None)

        for _ in range(self.count):
            jobs: queue.Queue = queue.Queue()
            thread = threading.Thread(target=work, args=(jobs,), daemon=True)
            thread.start()
            self.threads.append((thread, jobs))

    def run(self, job):
        for _, jobs in self.threads:
            jobs.put(job)
        for _ in self.threads:
            self.done.get()

    def close(self):
        for thread, jobs in self.threads:
            jobs.put(None)
            thread.join()
        self.threads = []


def _touch_job(objs, per_object):
    def job():
        for o in objs:
            per_object(o)

    return job


def _keep_per_holder(o):
    o[greenlet.getcurrent()] = {"value": 1}


def _holder_variant(name, role, holders, factory, per_object):
    def prepare(n):
        count = max(1, math.ceil(n / holders.count))
        objs = [factory() for _ in range(count)]
        holders.run(_touch_job(objs, per_object))
        held = [objs]
        del objs

        def run():
            held.clear()

        return Prepared(run, count * holders.count)

    return Variant(name, prepare, role, open=holders.open, close=holders.close)


def _local_death_rows(sizes):
    g = sizes["death_holders"]
    variants = [
        _holder_variant("tarnix local", "tarnix", GreenletHolders(g), local, _set_value),
        _holder_variant("threading.local", "reference", ThreadHolders(g), threading.local, _set_value),
        _holder_variant("_threading_local", "reference", ThreadHolders(g), _threading_local.local, _set_value),
        _holder_variant("plain dict", "floor", GreenletHolders(g), dict, _keep_per_holder),
        _holder_variant(FLOOR, "floor", GreenletHolders(g), _floor.local, _set_value),
    ]
    return [Row("local_death", "death", f"local death, per (holder, local), {g} live holders", variants,
                target=(FLOOR, FLOOR_LIMIT), icount=(200, 2200), params={"holders": g})]


# ---------------------------------------------------------------------------
# copy.copy of an object holding three values in the current greenlet.


def _copy_rows():
    def filled(obj):
        for name in ("a", "b", "c"):
            setattr(obj, name, 1)
        return obj

    variants = [
        stmt("tarnix local", "copy(obj)", role="tarnix", copy=copy.copy, obj=filled(local())),
        # threading.local cannot be copied: copy.copy raises TypeError for it.
        stmt("_threading_local", "copy(obj)", copy=copy.copy, obj=filled(_threading_local.local())),
        stmt("plain attribute", "copy(obj)", role="floor", copy=copy.copy, obj=filled(Plain())),
        stmt("plain dict", "copy(obj)", role="floor", copy=copy.copy, obj={"a": 1, "b": 1, "c": 1}),
        loop_baseline(),
    ]
    return [Row("copy", "copy", "copy.copy, 3 values", variants, icount=(2000, 22000))]


# ---------------------------------------------------------------------------
# Import: a fresh interpreter that imports one module, net of one that does
# nothing. Each sample starts the same number of processes, whatever the
# calibration asks for: a process is a whole operation.


def _import_variant(name, role, code, runs):
    command = [sys.executable, "-c", code]

    def prepare(n):
        def run():
            for _ in range(runs):
                subprocess.run(command, check=True)

        return Prepared(run, runs)

    return Variant(name, prepare, role, structural=False)


def _import_rows(sizes):
    runs = sizes["import_runs"]
    variants = [
        _import_variant("import tarnix._local", "tarnix", "import tarnix._local", runs),
        _import_variant("import threading", "reference", "import threading", runs),
        _import_variant("import greenlet", "reference", "import greenlet", runs),
        _import_variant("python -c pass", "baseline", "pass", runs),
    ]
    return [Row("import", "import", "import in a fresh interpreter", variants, target=("import threading", 1.5))]


def rows(profile="full"):
    sizes = SIZES[profile]
    return (_request_rows(sizes) + _micro_rows() + _switch_rows(sizes) + _first_use_rows() + _creation_rows()
            + _greenlet_death_rows() + _local_death_rows(sizes) + _copy_rows() + _import_rows(sizes))


# ---------------------------------------------------------------------------
# Memory per (holder, object) pair: G live holders each give L objects one
# value; the growth of traced memory and of allocated blocks over that step,
# divided by G*L.


class MemoryVariant(NamedTuple):
    name: str
    role: str
    holders: Callable[[int], Any]
    make: Callable[[], Any]
    per_object: Callable[[Any], None]


def memory_variants():
    return [
        MemoryVariant("tarnix local", "tarnix", GreenletHolders, local, _set_value),
        MemoryVariant("ContextVar holding a dict", "reference", GreenletHolders,
                      lambda: contextvars.ContextVar("v"), _set_dict),
        MemoryVariant("ContextVar", "reference", GreenletHolders, lambda: contextvars.ContextVar("v"), _set_one),
        MemoryVariant("threading.local", "reference", ThreadHolders, threading.local, _set_value),
        MemoryVariant("_threading_local", "reference", ThreadHolders, _threading_local.local, _set_value),
        MemoryVariant("plain dict", "floor", GreenletHolders, dict, _keep_per_holder),
    ]


# ---------------------------------------------------------------------------
# Registries' own memory around a burst: sys.getsizeof of their `dicts`
# tables (greenlet id -> entry), before a burst of greenlets that each use
# every one of the locals, at the burst's peak, and after all of them have
# ended and been collected.


def tarnix_registry_dicts(obj):
    """The `dicts` of a plain local's registry, as the collector reaches it: a
    local's seven fields come last in its traversal, the registry first."""
    registry = gc.get_referents(obj)[-7]
    assert type(registry).__name__ == "_localimpl", type(registry)
    return gc.get_referents(registry)[0]


def floor_registry_dicts(obj):
    registry = gc.get_referents(obj)[0]
    assert type(registry).__name__ == "_localimpl", type(registry)
    return gc.get_referents(registry)[0]


class BurstVariant(NamedTuple):
    name: str
    role: str
    make: Callable[[], Any]
    dicts_of: Callable[[Any], dict]


def burst_variants():
    return [BurstVariant("tarnix local", "tarnix", local, tarnix_registry_dicts),
            BurstVariant(FLOOR, "floor", _floor.local, floor_registry_dicts)]


BURST_LIMIT = 2.0  # the largest acceptable size after the burst / the size before it


def _burst(objs, count):
    main = greenlet.getcurrent()

    def body():
        for obj in objs:
            obj.value = 1
        main.switch()

    gs = [greenlet.greenlet(body) for _ in range(count)]
    for g in gs:
        g.switch()
    return gs


def burst_memory(variant, count, objects=1):
    """Bytes and entries of the `dicts` of ``objects`` new locals, summed, around
    a burst of ``count`` greenlets that are all alive at once and each use every
    one of them; and how many of the tables end above BURST_LIMIT x their own
    size before."""
    objs = [variant.make() for _ in range(objects)]
    tables = [variant.dicts_of(obj) for obj in objs]
    gc.collect()
    before = [sys.getsizeof(t) for t in tables]
    figures = {"before_bytes": sum(before), "before_entries": sum(map(len, tables))}
    gs = _burst(objs, count)
    figures.update(peak_bytes=sum(map(sys.getsizeof, tables)), peak_entries=sum(map(len, tables)))
    for g in gs:
        g.switch()
    del gs, g
    gc.collect()
    after = [sys.getsizeof(t) for t in tables]
    figures.update(after_bytes=sum(after), after_entries=sum(map(len, tables)))
    figures["ratio"] = figures["after_bytes"] / figures["before_bytes"]
    figures["tables_over_limit"] = sum(a > BURST_LIMIT * b for a, b in zip(after, before))
    return figures


def python_label():
    impl = sys.implementation.name
    return f"{impl}{sys.version_info.major}.{sys.version_info.minor}"


def write_report(report, path, kind):
    """Writes the figures as JSON, by default to results/<kind>-<python>.json beside this file."""
    path = path or os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", f"{kind}-{python_label()}.json")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    print(f"figures written to {path}")
