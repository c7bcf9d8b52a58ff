"""Soak: many short-lived greenlets, then threads running greenlets on shared locals.

``python tests/soak.py --greenlets 1000000 --seconds 60`` (``make soak``):

1. a million short-lived greenlets (plain and ``tarnix.greenlet.Greenlet``)
   over three locals, each checking that it starts with no values and sees
   its own after a switch away and back;
2. eight threads for the given time, each running greenlets that share
   three locals and switch among one another, checking every value they read.

Prints the switches made, the values checked and the memory (allocated blocks
and resident size) at start and end. Fails on any wrong value or on memory
that does not come back down.
"""

import argparse
import gc
import resource
import sys
import threading
import time

import greenlet

from tarnix._local import local
from tarnix.greenlet import Greenlet


class Counted(local):
    def __init__(self, tag):
        self.tag = tag
        self.own = None


LOCALS = (local(), Counted("a"), Counted("b"))


def memory():
    gc.collect()
    return sys.getallocatedblocks(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


class Errors(list):
    def check(self, condition, what):
        if not condition and len(self) < 20:
            self.append(what)


def short_lived(count, errors):
    switches = 0
    main = greenlet.getcurrent()

    def body(n):
        me = greenlet.getcurrent()
        for obj in LOCALS:
            errors.check(getattr(obj, "own", None) is None, "greenlet %d found a value" % n)
            obj.own = (n, id(me))
        main.switch()
        for obj in LOCALS:
            errors.check(obj.own == (n, id(me)), "greenlet %d lost its value" % n)
        return n

    pending = []
    for n in range(count):
        glet = (Greenlet if n % 2 else greenlet.greenlet)(body)
        glet.switch(n)
        switches += 2
        pending.append(glet)
        if len(pending) == 100:  # a hundred alive at once, then finished in turn
            for waiting in pending:
                errors.check(waiting.switch() is not None, "greenlet did not finish")
                switches += 1
            pending.clear()
    for waiting in pending:
        waiting.switch()
        switches += 1
    return switches


def threads(count, seconds, errors):
    deadline = time.monotonic() + seconds
    totals = [0] * count
    checks = [0] * count

    def worker(index):
        main = greenlet.getcurrent()

        def body(tag):
            for obj in LOCALS:
                errors.check(getattr(obj, "own", None) is None, "thread %d greenlet %d found a value" % (index, tag))
                obj.own = (index, tag)
            for _ in range(5):
                main.switch()
                for obj in LOCALS:
                    seen = obj.own
                    errors.check(seen == (index, tag), "thread %d greenlet %d read %r" % (index, tag, seen))
                    checks[index] += 1

        try:
            for obj in LOCALS:
                obj.own = (index, -1)
            tag = 0
            while time.monotonic() < deadline:
                # Four greenlets taking turns, each checking its own values.
                group = [greenlet.greenlet(body) for _ in range(4)]
                for n, glet in enumerate(group):
                    glet.switch(tag + n)
                    totals[index] += 1
                while not all(glet.dead for glet in group):
                    for glet in group:
                        if not glet.dead:
                            glet.switch()
                            totals[index] += 1
                del group, glet
                tag += 4
                for obj in LOCALS:
                    seen = obj.own
                    errors.check(seen == (index, -1), "thread %d main greenlet read %r" % (index, seen))
                    checks[index] += 1
        except BaseException as exc:  # counted as a wrong outcome
            errors.check(False, "thread %d failed: %r" % (index, exc))

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    return sum(totals), sum(checks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--greenlets", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    errors = Errors()

    blocks_start, rss_start = memory()
    started = time.monotonic()
    switches = short_lived(args.greenlets, errors)
    blocks_mid, rss_mid = memory()
    print(
        "short-lived: %d greenlets, %d switches, %.0f s; blocks %d -> %d, max RSS %d -> %d KiB"
        % (args.greenlets, switches, time.monotonic() - started, blocks_start, blocks_mid, rss_start, rss_mid),
        flush=True,
    )
    started = time.monotonic()
    thread_switches, checked = threads(args.threads, args.seconds, errors)
    # Finished threads' main greenlets are freed by calls the main thread runs a little later.
    for _ in range(50):
        time.sleep(0.01)
    blocks_end, rss_end = memory()
    print(
        "threads: %d threads, %d switches, %d values checked, %.0f s; blocks %d -> %d, max RSS %d -> %d KiB"
        % (args.threads, thread_switches, checked, time.monotonic() - started,
           blocks_mid, blocks_end, rss_mid, rss_end),
        flush=True,
    )
    # Values of finished greenlets and threads must all be gone again.
    grown = blocks_end - blocks_start
    for error in errors:
        print("wrong:", error)
    print("soak: %d wrong values, blocks %+d from start to end" % (len(errors), grown))
    return 1 if errors or grown > 5000 else 0


if __name__ == "__main__":
    sys.exit(main())
