"""Repeat every lifecycle many times, each in a fresh interpreter, and report growth.

``python tests/leaks.py --repeat 100000`` (``make test-leaks``) runs each
lifecycle of ``tests/lifecycles.py`` in its own child process: a warm-up,
then the repetitions between two counts of ``sys.getallocatedblocks()``
(each after a collection). A lifecycle fails when the blocks grow by more
than the noise allowance, or when the reference count of an object it
shares grows.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def measure(name, repeat):
    sys.path.insert(0, HERE)
    from conftest import count_blocks, growth
    from lifecycles import LIFECYCLES

    step, watched = LIFECYCLES[name]()
    warm = max(10, repeat // 100)
    growth(step, warm, watched)
    blocks_before = count_blocks()
    started = time.monotonic()
    blocks, refs = growth(step, repeat, watched)
    return {
        "name": name,
        "repeat": repeat,
        "blocks_before": blocks_before,
        "blocks_after": blocks_before + blocks,
        "growth": blocks,
        "refs": refs,
        "seconds": time.monotonic() - started,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=100_000)
    parser.add_argument("--one", help="measure this lifecycle here and print JSON")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    # Blocks a run may gain without being called a leak: interpreter caches
    # and free lists settle within a few hundred; a leak of one block in a
    # hundred repetitions already exceeds this at 100,000 repetitions.
    parser.add_argument("--noise", type=int, default=1000)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(measure(args.one, args.repeat)))
        return 0

    sys.path.insert(0, HERE)
    from lifecycles import LIFECYCLES, REPEAT_SCALE

    pending = list(LIFECYCLES)
    running = []
    results = {}
    while pending or running:
        while pending and len(running) < args.jobs:
            name = pending.pop(0)
            repeat = max(100, int(args.repeat * REPEAT_SCALE.get(name, 1)))
            command = [sys.executable, os.path.abspath(__file__), "--one", name, "--repeat", str(repeat)]
            running.append((name, subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        name, child = running.pop(0)
        out, err = child.communicate()
        try:
            results[name] = json.loads(out.strip().splitlines()[-1])
        except (IndexError, ValueError):
            results[name] = {"error": "exit status %d\n%s%s" % (child.returncode, out, err)}

    failures = 0
    print("%-36s %8s %10s %10s %8s %10s  %s"
          % ("lifecycle", "repeat", "blocks", "after", "growth", "per rep", "verdict"))
    for name in LIFECYCLES:
        result = results[name]
        if "error" in result:
            failures += 1
            print("%-36s crashed: %s" % (name, result["error"]))
            continue
        grew = result["growth"] > args.noise or any(result["refs"])
        verdict = "LEAK" if grew else "flat"
        failures += grew
        print(
            "%-36s %8d %10d %10d %8d %10.5f  %s%s"
            % (
                name,
                result["repeat"],
                result["blocks_before"],
                result["blocks_after"],
                result["growth"],
                result["growth"] / result["repeat"],
                verdict,
                "" if not any(result["refs"]) else " (reference counts %+d)" % sum(result["refs"]),
            )
        )
    print("test-leaks: %d lifecycles, %d failed" % (len(LIFECYCLES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
