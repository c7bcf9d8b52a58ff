"""Attribute access on greenlet-local objects, against threading.local.

Each case is timed for both kinds of object in the same run, interleaved, and
reported as the ratio of the best times (below 1.00 means tarnix is faster).
"""

import argparse
import threading
import timeit

from tarnix._local import local


class ThreadSub(threading.local):
    default = 1

    def method(self):
        return 1


class GreenletSub(local):
    default = 1

    def method(self):
        return 1


def make_cases():
    plain_t, plain_g = threading.local(), local()
    sub_t, sub_g = ThreadSub(), GreenletSub()
    for obj in (plain_t, plain_g, sub_t, sub_g):
        obj.value = 1
    # (case, statement, objects for threading.local and for tarnix)
    return [
        ("read, plain", "obj.value", plain_t, plain_g),
        ("write, plain", "obj.value = 2", plain_t, plain_g),
        ("delete+write, plain", "del obj.value; obj.value = 2", plain_t, plain_g),
        ("read, subclass", "obj.value", sub_t, sub_g),
        ("write, subclass", "obj.value = 2", sub_t, sub_g),
        ("class default, subclass", "obj.default", sub_t, sub_g),
        ("method call, subclass", "obj.method()", sub_t, sub_g),
        ("__dict__, plain", "obj.__dict__", plain_t, plain_g),
        ("getattr miss, plain", "getattr(obj, 'missing', None)", plain_t, plain_g),
    ]


def best(stmt, obj, number, repeat):
    timer = timeit.Timer(stmt, globals={"obj": obj})
    return min(timer.repeat(repeat=repeat, number=number)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--number", type=int, default=200_000, help="operations per timing")
    parser.add_argument("--repeat", type=int, default=7, help="timings per case and kind")
    args = parser.parse_args()
    cases = make_cases()
    # One untimed round first, so that no case pays for warming the machine up.
    for _, stmt, threaded, greenleted in cases:
        best(stmt, threaded, args.number, 1)
        best(stmt, greenleted, args.number, 1)
    # The timing loop's own cost is measured once and taken off every case.
    loop = min(best("pass", None, args.number, 1) for _ in range(args.repeat))
    print(f"per operation, loop overhead ({loop * 1e9:.1f} ns) removed")
    print(f"{'case':<26}{'threading.local':>17}{'tarnix local':>15}{'ratio':>8}")
    for name, stmt, threaded, greenleted in cases:
        t_times, g_times = [], []
        for _ in range(args.repeat):
            t_times.append(best(stmt, threaded, args.number, 1))
            g_times.append(best(stmt, greenleted, args.number, 1))
        t, g = min(t_times) - loop, min(g_times) - loop
        print(f"{name:<26}{t * 1e9:>14.1f} ns{g * 1e9:>12.1f} ns{g / t:>8.2f}")


if __name__ == "__main__":
    main()
