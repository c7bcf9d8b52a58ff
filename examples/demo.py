"""A tour of tarnix: greenlet-local objects.

Run with `make demo`.
"""

import copy
import gc
import weakref

import greenlet

from tarnix import all_local_dicts_for_greenlet, local
from tarnix.greenlet import Greenlet

# A module-level local object, as a server would keep one per request scope.
request = local()


def handle(name):
    # Each greenlet sees only the values it stored itself.
    request.user = name
    greenlet.getcurrent().parent.switch()  # let the other "request" run
    return f"{name} still sees user={request.user!r}"


def per_greenlet_values():
    print("== values per greenlet")
    alice, bob = greenlet.greenlet(handle), greenlet.greenlet(handle)
    alice.switch("alice")
    bob.switch("bob")
    print(" ", alice.switch())
    print(" ", bob.switch())
    print("  the main greenlet has none of them:", request.__dict__)


class Settings(local):
    # Class-level defaults, methods and properties work as on any class.
    retries = 3
    __slots__ = ("shared",)  # a slot holds one value for all greenlets

    def __init__(self, **overrides):
        # Runs once in every greenlet that uses the object, with the
        # arguments the object was constructed with.
        print(f"  __init__ in greenlet {id(greenlet.getcurrent()):#x} with {overrides}")
        self.__dict__.update(overrides)

    @property
    def summary(self):
        return f"timeout={self.timeout} retries={self.retries}"


def subclass_story():
    print("== a subclass with defaults and a per-greenlet __init__")
    settings = Settings(timeout=5)
    settings.shared = "one value for everyone"
    settings.timeout = 10
    print("  main:", settings.summary)

    def worker():
        print("  worker:", settings.summary, "| shared:", settings.shared)
        settings.retries = 0
        print("  worker after its change:", settings.summary)

    greenlet.greenlet(worker).switch()
    print("  main again:", settings.summary)
    return settings


def values_go_away():
    print("== values go away with their greenlet")
    box = local()

    class Payload:
        pass

    def store():
        payload = Payload()
        box.payload = payload  # noqa: F821 (deleted below, after use)
        return weakref.ref(payload)

    for kind in (greenlet.greenlet, Greenlet):
        worker = kind(store)
        ref = worker.switch()
        print(f"  {kind.__module__}.{kind.__name__} finished; payload alive: {ref() is not None}")
        del worker
        gc.collect()
        print(f"  after dropping it; payload alive: {ref() is not None}")

    def keep():
        box.payload = Payload()  # noqa: F821 (deleted below, after use)
        greenlet.getcurrent().parent.switch()

    sleeper = greenlet.greenlet(keep)
    sleeper.switch()
    keys = [k for k in sleeper.__dict__ if k.startswith("_tarnix_local_")]
    print(f"  a live greenlet holds {len(keys)} registry key(s); dropping the local object...")
    del box
    gc.collect()
    keys = [k for k in sleeper.__dict__ if k.startswith("_tarnix_local_")]
    print(f"  ...removes its key at once: {len(keys)} left")


def copying_and_listing(settings):
    print("== copying and the debug listing")
    settings.note = ["shared list"]
    twin = copy.copy(settings)
    print("  copy has the current greenlet's values:", twin.__dict__)
    print("  values are shared shallowly:", twin.note is settings.note)
    for (cls, ident), values in all_local_dicts_for_greenlet(greenlet.getcurrent()):
        print(f"  {cls.__name__} at {ident:#x}: {values}")


if __name__ == "__main__":
    per_greenlet_values()
    settings = subclass_story()
    values_go_away()
    copying_and_listing(settings)
