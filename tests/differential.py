"""Differential fuzzing: the module against a small pure-Python model of local objects.

A Hypothesis state machine drives real local objects and greenlets (in the
main thread and in worker threads) and, step by step, a model that says what
each operation must give: which dictionary a greenlet sees, when ``__init__``
runs, which name a descriptor takes, what a copy holds, what the listing
shows, which values are still alive after greenlets and locals die, and what
link callbacks that run at the end of a ``tarnix.greenlet.Greenlet`` see.

``tests/test_differential.py`` runs a short profile in the ordinary suite;
``python tests/differential.py --ops N`` (``make fuzz``) runs at least N
operations and prints the counts.
"""

import argparse
import copy
import gc
import json
import os
import queue
import subprocess
import sys
import sysconfig
import threading
import time
import traceback
import weakref

import greenlet
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

from tarnix._local import all_local_dicts_for_greenlet, local
from tarnix.greenlet import Greenlet

# A free-threaded build (3.13t) frees an object that dies in a thread other
# than the one that made it only when that thread runs again or at the next
# collection; a local made in a worker and dropped by the driver waits so.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Operations run and greenlets that got a freed greenlet's address, over all examples.
STATS = {"operations": 0, "address_reuses": 0, "examples": 0, "divergences": []}

NAMES = ("x", "y", "default", "meth", "prop", "hop", "slot", "__copy__", "__dict__", "__class__")
MISSING = object()
FINISH = "finish"


class Token:
    """A stored value whose identity and lifetime the machine follows."""

    __slots__ = ("n", "__weakref__")

    def __init__(self, n):
        self.n = n


def norm(value):
    """A comparable picture of a value, holding none of the real objects."""
    if isinstance(value, Token):
        return ("tok", value.n)
    if type(value) is tuple:
        return tuple(norm(item) for item in value)
    if type(value) is dict:
        return ("dict", {key: norm(item) for key, item in value.items()})
    if isinstance(value, type):
        return ("class", value.__name__)
    if value is None or isinstance(value, (int, str)):
        return value
    if callable(value) and getattr(value, "__self__", None) is not None:
        return ("method", value.__name__)
    return ("other", type(value).__name__)


def outcome(func, *args):
    try:
        return norm(func(*args))
    except Exception as exc:
        return ("raise", type(exc).__name__)


def label():
    return getattr(greenlet.getcurrent(), "label", "?")


# What the local classes record; the machine clears them per example.
INIT_LOG = []
HELPER_LOG = []
LINK_LOG = []
FAIL_ARMED = [False]


def _helper_body(obj):
    greenlet.getcurrent().label = "helper"
    return norm(getattr(obj, "x", None))


def helper_read(obj):
    """Switch to a new greenlet that reads ``obj.x`` there, and come back."""
    return greenlet.greenlet(_helper_body).switch(obj)


class Rich(local):
    __slots__ = ("slot",)
    default = "class default"

    def __init__(self, tag, switch=False):
        INIT_LOG.append((label(), tag))
        if switch and label() != "helper":
            HELPER_LOG.append(helper_read(self))
        self.x = ("init", tag)

    def meth(self):
        return "meth"

    @property
    def prop(self):
        return self.__dict__.get("_p", "unset")

    @prop.setter
    def prop(self, value):
        self._p = value

    @prop.deleter
    def prop(self):
        del self._p

    @property
    def hop(self):
        return (helper_read(self), self.__dict__.get("x"))

    def __getattr__(self, name):
        return ("getattr", name)


class Failing(local):
    def __init__(self, tag):
        INIT_LOG.append((label(), tag))
        self.partial = ("partial", tag)
        if FAIL_ARMED[0]:
            raise ValueError(tag)


CLASSES = {"plain": local, "rich": Rich, "failing": Failing}
# Class attributes among NAMES, by kind: plain values, get-only descriptors,
# and descriptors whose type has __set__ and __delete__.
PLAIN_ATTRS = {"plain": set(), "rich": {"default"}, "failing": set()}
GET_ONLY = {"plain": {"__copy__"}, "rich": {"meth", "__copy__"}, "failing": {"__copy__"}}
DATA = {"plain": {"__class__"}, "rich": {"prop", "hop", "slot", "__class__"}, "failing": {"__class__"}}


# ---- what runs inside a greenlet --------------------------------------------


def child_loop(*start):
    # Started empty, or with FINISH: the arguments of a greenlet's first
    # switch stay referenced for the whole run. Holds no command, result or
    # local object while suspended, so that dropping the greenlet or a local
    # frees what the model says it frees.
    if start == (FINISH,):
        return FINISH
    command = greenlet.getcurrent().parent.switch()
    while command != FINISH:
        func, args = command
        command = None
        result = func(*args)
        func = args = None
        command = greenlet.getcurrent().parent.switch(result)
        result = None
    return FINISH


def do_get(obj, name):
    return outcome(getattr, obj, name)


def do_set(obj, name, value):
    return outcome(setattr, obj, name, value)


def do_del(obj, name):
    return outcome(delattr, obj, name)


def do_dict_set(obj, name, value):
    def put():
        obj.__dict__[name] = value

    return outcome(put)


def do_call_meth(obj):
    return outcome(lambda: obj.meth())


def do_copy(obj, method, made):
    # The copy goes back through ``made``: a result handed over by switching
    # stays on the suspended greenlet's stack until it runs again.
    glet_id = id(greenlet.getcurrent())
    try:
        made["obj"] = obj.__copy__() if method else copy.copy(obj)
    except KeyError as exc:
        return ("raise", "KeyError", exc.args == (glet_id,))
    except Exception as exc:
        return ("raise", type(exc).__name__)
    return ("copied", type(made["obj"]).__name__)


def do_listing(glet, id_to_label):
    pairs = all_local_dicts_for_greenlet(glet)
    return [((cls.__name__, id_to_label.get(ident, "?")), norm(values)) for (cls, ident), values in pairs]


# ---- worker threads ---------------------------------------------------------


class Worker:
    """A thread that runs the machine's commands in its own greenlets."""

    def __init__(self, name):
        self.name = name
        self.glets = {}
        self.inbox = queue.SimpleQueue()
        self.outbox = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._loop, name=name, daemon=True)
        self.thread.start()

    def _loop(self):
        greenlet.getcurrent().label = self.name
        while True:
            command = self.inbox.get()
            if command is None:
                break
            func, args = command
            command = None
            try:
                result = ("ok", func(*args))
            except BaseException as exc:  # handed to the driver
                result = ("error", exc)
            func = args = None
            self.outbox.put(result)
            result = None
        self.glets.clear()

    def call(self, func, *args):
        self.inbox.put((func, args))
        kind, value = self.outbox.get()
        if kind == "error":
            raise value
        return value

    def stop(self):
        self.inbox.put(None)
        self.thread.join(30)


# ---- the model ---------------------------------------------------------------


class ModelLocal:
    def __init__(self, label, kind, tag, switch):
        self.label = label
        self.kind = kind
        self.tag = tag
        self.switch = switch
        self.slot = MISSING


class ModelCtx:
    def __init__(self, label, thread, cls):
        self.label = label
        self.thread = thread  # None for the main thread, else a worker's name
        self.cls = cls  # "main", "plain" or "linked"
        self.started = cls == "main"
        self.dead = False
        self.keys = []  # labels of the locals whose key is in the greenlet's __dict__
        self.links = []  # ("release", local label) or ("user", op)


class DifferentialMachine(RuleBasedStateMachine):
    # ---- set-up and tear-down ----

    @initialize()
    def start(self):
        STATS["examples"] += 1
        INIT_LOG.clear()
        HELPER_LOG.clear()
        LINK_LOG.clear()
        self.expected_init = []
        self.expected_helper = []
        self.expected_links = []
        self.counter = 0
        self.trace = []
        self.tokens = {}  # n -> weak reference to the Token
        self.locals = {}  # label -> ModelLocal, alive only
        self.real_locals = {}  # label -> the local object
        self.ctxs = {}  # label -> ModelCtx, while the greenlet object exists
        self.real_glets = {}  # label -> greenlet, main thread only
        self.workers = {}
        self.dicts = {}  # (local label, ctx label) -> model dict
        self.freed_ids = set()
        self.glet_ids = {}
        main = greenlet.getcurrent()
        main.label = "main"
        self.ctxs["main"] = ModelCtx("main", None, "main")

    def teardown(self):
        try:
            for ctx in list(self.ctxs.values()):
                if ctx.cls != "main":
                    self._free(ctx, drop=True)
            self.real_locals.clear()
        finally:
            for worker in self.workers.values():
                worker.stop()
            self.workers.clear()
            FAIL_ARMED[0] = False

    def describe(self, arg):
        for label, obj in self.real_locals.items():
            if obj is arg:
                return label
        return norm(arg)

    def new_label(self, prefix):
        self.counter += 1
        return "%s%d" % (prefix, self.counter)

    def new_token(self):
        token = Token(self.counter)
        self.counter += 1
        self.tokens[token.n] = weakref.ref(token)
        return token

    # ---- running code in a context ----

    def run_in(self, ctx, func, *args):
        self.trace.append((func.__name__, ctx.label) + tuple(self.describe(a) for a in args))
        ctx.started = True
        if ctx.thread is None:
            return self._run_here(self.real_glets, ctx, func, args)
        worker = self.workers[ctx.thread]
        return worker.call(self._run_here, worker.glets, ctx, func, args)

    @staticmethod
    def _run_here(glets, ctx, func, args):
        if ctx.cls == "main":
            return func(*args)
        glet = glets[ctx.label]
        if not glet and not glet.dead:
            glet.switch()
        return glet.switch((func, args))

    def on_owner(self, ctx, func, *args):
        """Run ``func(glets, *args)`` in the main greenlet of ``ctx``'s thread."""
        self.trace.append((func.__name__, ctx.label) + args)
        if ctx.thread is None:
            return func(self.real_glets, *args)
        worker = self.workers[ctx.thread]
        return worker.call(func, worker.glets, *args)

    # ---- model steps ----

    def create_entry(self, lo, ctx):
        self.dicts[(lo.label, ctx.label)] = {}
        if lo.label not in ctx.keys:
            ctx.keys.append(lo.label)
        if ctx.cls == "linked":
            ctx.links.append(("release", lo.label))

    def model_init(self, lo, ctx_label):
        """The class's __init__ for ``lo`` in a context whose dict exists; an error name or None."""
        d = self.dicts[(lo.label, ctx_label)]
        if lo.kind == "rich":
            self.expected_init.append((ctx_label, lo.tag))
            if lo.switch and ctx_label != "helper":
                self.expected_helper.append(self.model_helper_read(lo))
            d["x"] = ("init", lo.tag)
        elif lo.kind == "failing":
            self.expected_init.append((ctx_label, lo.tag))
            d["partial"] = ("partial", lo.tag)
            if self.failing_armed:
                return "ValueError"
        return None

    failing_armed = True

    def model_helper_read(self, lo):
        # A new greenlet: its own dictionary, its own __init__; it dies at once.
        helper = ModelCtx("helper", None, "plain")
        self.dicts[(lo.label, "helper")] = {}
        self.model_init(lo, "helper")
        result = self.model_get(lo, helper, "x")
        del self.dicts[(lo.label, "helper")]
        return result

    def ensure(self, lo, ctx):
        if (lo.label, ctx.label) in self.dicts:
            return self.dicts[(lo.label, ctx.label)], None
        self.create_entry(lo, ctx)
        return self.dicts[(lo.label, ctx.label)], self.model_init(lo, ctx.label)

    def model_get(self, lo, ctx, name):
        found = self.model_lookup(lo, ctx, name)
        if lo.kind == "rich" and found == ("raise", "AttributeError"):
            # A class with __getattr__ gets the interpreter's hook, which
            # calls it for an AttributeError from __getattribute__ as well.
            return ("getattr", name)
        return found

    def model_lookup(self, lo, ctx, name):
        if name == "__class__":
            return ("class", CLASSES[lo.kind].__name__)
        d, error = self.ensure(lo, ctx)
        if error:
            return ("raise", error)
        if name == "__dict__":
            return ("dict", dict(d))
        kind = lo.kind
        if kind == "plain":
            if name in d:
                return d[name]
            return ("method", name) if name in GET_ONLY[kind] else ("raise", "AttributeError")
        if name in d and name not in DATA[kind]:
            return d[name]
        if name in PLAIN_ATTRS[kind]:
            return getattr(CLASSES[kind], name)
        if name in GET_ONLY[kind]:
            return ("method", name)
        if name in DATA[kind]:
            return self.model_descriptor_get(lo, ctx, name, d)
        return ("getattr", name) if kind == "rich" else ("raise", "AttributeError")

    def model_descriptor_get(self, lo, ctx, name, d):
        if name == "prop":
            return d.get("_p", "unset")
        if name == "hop":
            return (self.model_helper_read(lo), d.get("x"))
        if name == "slot":
            return ("raise", "AttributeError") if lo.slot is MISSING else lo.slot
        raise AssertionError(name)

    def model_set(self, lo, ctx, name, value):
        if name == "__dict__":
            return ("raise", "AttributeError")
        if name == "__class__":
            return ("raise", "TypeError")
        d, error = self.ensure(lo, ctx)
        if error:
            return ("raise", error)
        if lo.kind != "plain" and name in DATA[lo.kind]:
            if name == "prop":
                d["_p"] = value
            elif name == "slot":
                lo.slot = value
            else:
                return ("raise", "AttributeError")
            return None
        d[name] = value
        return None

    def model_del(self, lo, ctx, name):
        if name == "__dict__":
            return ("raise", "AttributeError")
        if name in DATA[lo.kind]:
            if name == "prop":
                d, error = self.ensure(lo, ctx)
                if error:
                    return ("raise", error)
                if "_p" not in d:
                    return ("raise", "AttributeError")
                del d["_p"]
            elif name == "slot":
                if lo.slot is MISSING:
                    return ("raise", "AttributeError")
                lo.slot = MISSING
            else:
                return ("raise", "AttributeError")
            return None
        d, error = self.ensure(lo, ctx)
        if error:
            return ("raise", error)
        if name not in d:
            return ("raise", "AttributeError")
        del d[name]
        return None

    def model_construct(self, kind, tag, switch, ctx, armed):
        lo = ModelLocal(self.new_label("L"), kind, tag, switch)
        self.locals[lo.label] = lo
        self.create_entry(lo, ctx)
        self.failing_armed = armed
        try:
            error = self.model_init(lo, ctx.label)
        finally:
            self.failing_armed = True
        if error:
            self.model_drop_local(lo)
            return None, error
        return lo, None

    def model_drop_local(self, lo):
        del self.locals[lo.label]
        for key in [key for key in self.dicts if key[0] == lo.label]:
            del self.dicts[key]
        for ctx in self.ctxs.values():
            if lo.label in ctx.keys:
                ctx.keys.remove(lo.label)
                if ("release", lo.label) in ctx.links:
                    ctx.links.remove(("release", lo.label))

    def model_run_end(self, ctx, runner=None):
        # A linked greenlet's links run in the greenlet as its run ends, or,
        # for one that never started, in the greenlet that frees it.
        ctx.dead = True
        if ctx.cls != "linked" or (not ctx.started and runner is None):
            return
        runner = runner or ctx
        while ctx.links:
            item = ctx.links.pop(0)
            if item[0] == "release":
                self.dicts.pop((item[1], ctx.label), None)
                continue
            op, local_label, name, value = item[1]
            lo = self.locals.get(local_label)
            if lo is None:
                self.expected_links.append("gone")
            elif op == "set":
                self.expected_links.append(self.model_set(lo, runner, name, value))
            else:
                self.expected_links.append(self.model_get(lo, runner, name))

    def model_free(self, ctx):
        for key in [key for key in self.dicts if key[1] == ctx.label]:
            del self.dicts[key]
        del self.ctxs[ctx.label]
        self.freed_ids.add(self.glet_ids.pop(ctx.label))

    # ---- choosing ----

    def pick_local(self, index):
        labels = sorted(self.locals, key=lambda s: int(s[1:]))
        lo = self.locals[labels[index % len(labels)]]
        return lo, self.real_locals[lo.label]

    def live_ctxs(self):
        return [ctx for ctx in self.ctxs.values() if not ctx.dead]

    def pick_ctx(self, index, predicate=lambda ctx: True):
        choices = [ctx for ctx in self.live_ctxs() if predicate(ctx)]
        return choices[index % len(choices)] if choices else None

    def check(self, real, expected, what):
        if real != expected:
            trace = "\n  ".join(map(repr, self.trace))
            message = "%s: module gave %r, model says %r\nafter: %s" % (what, real, expected, trace)
            if not STATS["divergences"]:
                print("first divergence: " + message, file=sys.stderr, flush=True)
            STATS["divergences"].append(message)
            raise AssertionError(message)

    # ---- rules: locals ----

    @rule(kind=st.sampled_from(sorted(CLASSES)), switch=st.booleans(), c=st.integers(0, 30))
    def create_local(self, kind, switch, c):
        ctx = self.pick_ctx(c)
        tag = self.counter

        def make():
            if kind == "plain":
                return local()
            FAIL_ARMED[0] = False
            try:
                return Rich(tag, switch=switch) if kind == "rich" else Failing(tag)
            finally:
                FAIL_ARMED[0] = True

        made = {}

        def construct():
            made["obj"] = make()
            return None

        self.check(self.run_in(ctx, outcome, construct), None, "construction")
        lo, error = self.model_construct(kind, tag, switch and kind == "rich", ctx, armed=False)
        assert error is None
        self.real_locals[lo.label] = made.pop("obj")

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30))
    def drop_local(self, i):
        lo, _ = self.pick_local(i)
        del _
        self.real_locals.pop(lo.label)
        if FREE_THREADED:
            gc.collect()  # frees it now, as the model says, wherever it was made
        self.trace.append(("drop local", lo.label))
        self.model_drop_local(lo)

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30), name=st.sampled_from(NAMES))
    def get(self, i, c, name):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        self.check(self.run_in(ctx, do_get, obj, name), self.model_get(lo, ctx, name),
                   "get %s of %s in %s" % (name, lo.label, ctx.label))

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30), name=st.sampled_from(NAMES))
    def assign(self, i, c, name):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        token = self.new_token()
        expected = self.model_set(lo, ctx, name, norm(token))
        self.check(self.run_in(ctx, do_set, obj, name, token), expected,
                   "set %s of %s in %s" % (name, lo.label, ctx.label))

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30), name=st.sampled_from(NAMES))
    def delete(self, i, c, name):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        expected = self.model_del(lo, ctx, name)
        self.check(self.run_in(ctx, do_del, obj, name), expected, "del %s of %s in %s" % (name, lo.label, ctx.label))

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30), name=st.sampled_from(NAMES))
    def dict_set(self, i, c, name):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        token = self.new_token()
        d, error = self.ensure(lo, ctx)
        if error:
            expected = ("raise", error)
        else:
            d[name] = norm(token)
            expected = None
        self.check(self.run_in(ctx, do_dict_set, obj, name, token), expected,
                   "__dict__[%s] of %s in %s" % (name, lo.label, ctx.label))

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30))
    def call_method(self, i, c):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        found = self.model_get(lo, ctx, "meth")
        if found == ("method", "meth"):
            expected = "meth"
        elif isinstance(found, tuple) and found[0] in ("raise", "getattr"):
            expected = found if found[0] == "raise" else ("raise", "TypeError")
        else:
            expected = ("raise", "TypeError")
        self.check(self.run_in(ctx, do_call_meth, obj), expected, "call meth of %s in %s" % (lo.label, ctx.label))

    @precondition(lambda self: self.locals)
    @rule(i=st.integers(0, 30), c=st.integers(0, 30), method=st.booleans())
    def copy_local(self, i, c, method):
        lo, obj = self.pick_local(i)
        ctx = self.pick_ctx(c)
        made = {}
        real = self.run_in(ctx, do_copy, obj, method, made)
        duplicate = made.pop("obj", None)
        del obj
        expected = self.model_copy(lo, ctx, method)
        if expected[0] == "copied":
            new_lo, expected = expected[1], ("copied", CLASSES[lo.kind].__name__)
        self.check(real, expected, "copy (method=%s) of %s in %s" % (method, lo.label, ctx.label))
        if duplicate is not None:
            self.real_locals[new_lo.label] = duplicate

    def model_copy(self, lo, ctx, method):
        if method:
            found = self.model_get(lo, ctx, "__copy__")
            if found != ("method", "__copy__"):
                return found if found[0] == "raise" else ("raise", "TypeError")
        elif (lo.label, ctx.label) not in self.dicts:
            return ("raise", "KeyError", True)
        duplicate = dict(self.dicts[(lo.label, ctx.label)])
        new_lo, error = self.model_construct(lo.kind, lo.tag, lo.switch, ctx, armed=True)
        if error:
            return ("raise", error)
        self.dicts[(new_lo.label, ctx.label)] = duplicate
        return ("copied", new_lo)

    # ---- rules: greenlets and threads ----

    @rule(linked=st.booleans(), where=st.integers(0, 2))
    def create_greenlet(self, linked, where):
        if len(self.ctxs) > 12:
            return
        threads = [None] + sorted(self.workers)
        thread = threads[where % len(threads)]
        ctx = ModelCtx(self.new_label("G"), thread, "linked" if linked else "plain")

        def make(glets, label):
            glet = (Greenlet if linked else greenlet.greenlet)(child_loop)
            glet.label = label
            glets[label] = glet
            return id(glet)

        glet_id = self.on_owner(ctx, make, ctx.label)
        if glet_id in self.freed_ids:
            STATS["address_reuses"] += 1
            self.freed_ids.discard(glet_id)
        self.glet_ids[ctx.label] = glet_id
        self.ctxs[ctx.label] = ctx

    @precondition(lambda self: len(self.workers) < 2)
    @rule()
    def start_thread(self):
        name = "T%d" % len(self.workers)
        self.workers[name] = Worker(name)
        self.ctxs[name] = ModelCtx(name, name, "main")

    def pick_child(self, index, **wanted):
        return self.pick_ctx(index,
                             lambda ctx: ctx.cls != "main" and all(getattr(ctx, k) == v for k, v in wanted.items()))

    @rule(c=st.integers(0, 30))
    def switch_only(self, c):
        ctx = self.pick_child(c)
        if ctx is not None:
            self.check(self.run_in(ctx, lambda: "switched"), "switched", "switch to %s" % ctx.label)
            ctx.started = True

    def _end(self, ctx, how):
        def end(glets, label):
            glet = glets[label]
            if how == "finish":
                result = glet.switch(FINISH)
            else:
                result = glet.throw()
            return glet.dead, type(result).__name__

        dead, _ = self.on_owner(ctx, end, ctx.label)
        assert dead
        self.model_run_end(ctx)

    def _free(self, ctx, drop):
        def free(glets, label):
            del glets[label]

        if ctx.cls == "linked" and not ctx.started:
            # Its run never began (killed before it started, or never
            # switched to): its links run as it is freed.
            self.model_run_end(ctx, runner=self.ctxs[ctx.thread or "main"])
        elif not ctx.dead:
            self.model_run_end(ctx)
        self.on_owner(ctx, free, ctx.label)
        self.model_free(ctx)

    @rule(c=st.integers(0, 30), how=st.sampled_from(["finish", "kill"]))
    def end_greenlet(self, c, how):
        ctx = self.pick_child(c)
        if ctx is not None:
            if how == "finish":
                ctx.started = True
            self._end(ctx, how)

    @rule(c=st.integers(0, 30))
    def drop_greenlet(self, c):
        children = [ctx for ctx in self.ctxs.values() if ctx.cls != "main"]
        if children:
            self._free(children[c % len(children)], drop=True)

    @precondition(lambda self: self.locals)
    @rule(c=st.integers(0, 30), i=st.integers(0, 30), name=st.sampled_from(("x", "y", "prop", "slot")),
          write=st.booleans())
    def add_link(self, c, i, name, write):
        ctx = self.pick_child(c, cls="linked")
        if ctx is None:
            return
        lo, obj = self.pick_local(i)
        del obj
        token = self.new_token() if write else None
        op = ("set" if write else "get", lo.label, name, norm(token))
        real_locals = self.real_locals

        def link(glet):
            target = real_locals.get(lo.label)
            if target is None:
                LINK_LOG.append("gone")
            elif write:
                LINK_LOG.append(do_set(target, name, token))
            else:
                LINK_LOG.append(do_get(target, name))

        def add(glets, label):
            glets[label].rawlink(link)  # noqa: F821 (deleted below, after use)

        self.on_owner(ctx, add, ctx.label)
        del link
        ctx.links.append(("user", op))

    # ---- rules: observations ----

    @rule(c=st.integers(0, 30))
    def listing(self, c):
        ctxs = list(self.ctxs.values())
        ctx = ctxs[c % len(ctxs)]
        id_to_label = {id(obj): label for label, obj in self.real_locals.items()}

        def listed(glets, label):
            glet = glets[label] if label in glets else greenlet.getcurrent()
            return do_listing(glet, id_to_label)

        real = self.on_owner(ctx, listed, ctx.label)
        expected = [
            ((CLASSES[self.locals[key].kind].__name__, key), ("dict", dict(self.dicts[(key, ctx.label)])))
            for key in ctx.keys
            if (key, ctx.label) in self.dicts
        ]
        self.check(real, expected, "listing of %s" % ctx.label)

    @rule()
    def collect(self):
        gc.collect()
        expected = set()
        for values in self.dicts.values():
            expected.update(v[1] for v in values.values() if type(v) is tuple and v[:1] == ("tok",))
        for lo in self.locals.values():
            if type(lo.slot) is tuple:
                expected.add(lo.slot[1])
        for ctx in self.ctxs.values():
            for item in ctx.links:
                if item[0] == "user" and item[1][3] is not None:
                    expected.add(item[1][3][1])
        alive = {n for n, ref in self.tokens.items() if ref() is not None}
        self.check(alive, expected, "values alive after gc.collect()")

    @invariant()
    def logs_agree(self):
        STATS["operations"] += 1
        self.check(INIT_LOG, self.expected_init, "__init__ calls")
        self.check(HELPER_LOG, self.expected_helper, "reads made by a greenlet switched to inside __init__")
        self.check(LINK_LOG, self.expected_links, "link callbacks")


def run(max_examples, steps, deadline=None):
    """Run the machine for ``max_examples`` examples; raises at the first divergence.

    The machine drives from a greenlet of its own, so that its main context
    holds no dictionaries of local objects that other code made.
    """
    greenlet.greenlet(_run).switch(max_examples, steps, deadline)


def _run(max_examples, steps, deadline):
    run_state_machine_as_test(
        DifferentialMachine,
        settings=settings(
            max_examples=max_examples,
            stateful_step_count=steps,
            deadline=deadline,
            database=None,
            suppress_health_check=list(HealthCheck),
            print_blob=True,
        ),
    )


def run_alone(ops, steps):
    """Run examples in this process until ``ops`` operations; return the counts."""
    # Objects made before the run (the test framework, Hypothesis) are left to
    # the permanent generation, so that the machine's gc.collect() steps stay cheap.
    gc.freeze()
    started = time.monotonic()
    try:
        while STATS["operations"] < ops and not STATS["divergences"]:
            try:
                run(max_examples=100, steps=steps)
            except Exception:
                if not STATS["divergences"]:
                    STATS["divergences"].append(traceback.format_exc())
    finally:
        gc.unfreeze()
    counts = {key: STATS[key] for key in ("operations", "examples", "address_reuses")}
    counts["divergences"] = STATS["divergences"][:1]
    counts["seconds"] = time.monotonic() - started
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ops", type=int, default=1_000_000, help="operations to run at least, over all jobs")
    parser.add_argument("--steps", type=int, default=100, help="steps per example")
    parser.add_argument("--jobs", type=int, default=1, help="processes to share the operations")
    parser.add_argument("--json", action="store_true", help="print the counts as one JSON line")
    args = parser.parse_args()
    if args.jobs <= 1:
        counts = run_alone(args.ops, args.steps)
        if args.json:
            print(json.dumps(counts), flush=True)
            return 0
        totals = [counts]
    else:
        share = -(-args.ops // args.jobs)
        command = [sys.executable, os.path.abspath(__file__), "--ops", str(share), "--steps", str(args.steps), "--json"]
        children = [subprocess.Popen(command, stdout=subprocess.PIPE, text=True) for _ in range(args.jobs)]
        totals = []
        for child in children:
            out, _ = child.communicate()
            lines = out.strip().splitlines()
            try:
                totals.append(json.loads(lines[-1]))
            except (IndexError, ValueError):
                failure = "job ended with status %d and no counts:\n%s" % (child.returncode, out)
                totals.append({"operations": 0, "examples": 0, "address_reuses": 0, "seconds": 0,
                               "divergences": [failure]})
    divergences = [message for counts in totals for message in counts["divergences"]]
    for message in divergences:
        print("divergence:", message)
    print(
        "fuzz: %d operations in %d examples (%d jobs, %.0f s), %d greenlets at a freed greenlet's address, "
        "%d divergences"
        % (
            sum(c["operations"] for c in totals),
            sum(c["examples"] for c in totals),
            len(totals),
            max(c["seconds"] for c in totals),
            sum(c["address_reuses"] for c in totals),
            len(divergences),
        ),
        flush=True,
    )
    return 1 if divergences else 0


if __name__ == "__main__":
    sys.exit(main())
