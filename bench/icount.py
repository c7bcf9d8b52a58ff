"""Instructions per operation under callgrind, for tarnix and its references.

Instruction counts do not depend on what else the machine is doing, so they
judge a small change where timings cannot. For every variant of every row that
has sizes for it (the same operations as run.py, from cases.py), one child
process runs under `valgrind --tool=callgrind`, collecting only inside calls of
the C function `functools_reduce` and writing a dump after each. The child
prepares a batch of n1 operations and runs it uncounted (a warm-up), then runs
a batch of n1 and one of n2, each through `functools.reduce`, so the set-up of
each batch is never counted. The difference of the two dumps divided by the
difference of the operation counts is the cost of one operation: what the
call costs around the batch cancels out. Rows with a baseline (the empty loop,
a bare switch, a bare new greenlet) report the net cost, with the baseline's
own count shown beside it. Compare switch rows by their net figures: what a
greenlet switch copies grows with the depth of the switching code's stack, and
counting through `functools.reduce` adds a few frames to it.

The child form, `icount.py --case ROW --variant INDEX --n1 N --n2 N`, is what
the parent runs under valgrind; the report's header shows one such command,
which can be rerun by hand and read with callgrind_annotate.
"""

import argparse
import concurrent.futures
import datetime
import functools
import gc
import glob
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Collection is on only inside functools.reduce's C function, which nothing
# else in the child calls. Its symbol is functools_reduce up to 3.13 and
# _functools_reduce from 3.14, with a suffix where the interpreter was linked
# with LTO (Debian's); find_marker settles which. A stripped interpreter has
# none of them: Debian's symbols come with its debug package (python3.14-dbg).
MARKERS = ("functools_reduce", "_functools_reduce", "_functools_reduce.lto_priv.0")
MARKER = MARKERS[0]


def _counted(prepared):
    functools.reduce(lambda _a, _b: prepared.run(), (None, None))


def child(row_id, index, n1, n2):
    # The collector would run at points that differ between the batch sizes.
    gc.disable()
    import cases

    row = next(r for r in cases.rows("icount") if r.id == row_id)
    variant = row.variants[index]
    variant.open()
    ops = []
    for n, counted in ((n1, False), (n1, True), (n2, True)):
        prepared = variant.prepare(n)
        if counted:
            _counted(prepared)
            ops.append(prepared.ops)
        else:
            prepared.run()
        if prepared.cleanup:
            prepared.cleanup()
        del prepared
    print(*ops, flush=True)
    # Leave without tearing anything down, which would only cost time.
    os._exit(0)


def valgrind_command(valgrind, out, row_id, index, n1, n2):
    return [valgrind, "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
            f"--toggle-collect={MARKER}", f"--dump-after={MARKER}",
            sys.executable, os.path.abspath(__file__), "--case", row_id, "--variant", str(index),
            "--n1", str(n1), "--n2", str(n2)]


def find_marker(valgrind):
    """The first of MARKERS that callgrind finds in this interpreter, or None."""
    code = "import functools; functools.reduce(lambda a, b: sum(range(100)), (None, None))"
    with tempfile.TemporaryDirectory(prefix="tarnix-icount-") as out_dir:
        for marker in MARKERS:
            out = os.path.join(out_dir, marker)
            subprocess.run([valgrind, "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
                            f"--toggle-collect={marker}", f"--dump-after={marker}", sys.executable, "-c", code],
                           capture_output=True, timeout=300)
            dumps = glob.glob(out + ".*")
            if dumps and read_total(dumps[0]) > 0:
                return marker
    return None


def read_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no total in {path}")


def count(valgrind, out_dir, row_id, index, n1, n2):
    """Instructions per operation of one variant, from one child under callgrind."""
    out = os.path.join(out_dir, f"{row_id}.{index}.out")
    cmd = valgrind_command(valgrind, out, row_id, index, n1, n2)
    # A fixed hash seed gives the same dict layouts, and so the same probes, in every child.
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    ops1, ops2 = map(int, done.stdout.split()[-2:])
    dumps = sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    if len(dumps) != 2:
        raise RuntimeError(f"expected two dumps after {MARKER}, found {len(dumps)}: {' '.join(cmd)}")
    first, second = (read_total(p) for p in dumps)
    return (second - first) / (ops2 - ops1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--variant", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--n1", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--n2", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--only", help="comma-separated row ids (or prefixes) to count")
    parser.add_argument("--quick", action="store_true", help="batches a tenth as large: checks the instrument")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1), help="valgrind children at once")
    parser.add_argument("--json", default=None, help="where to write the figures (default bench/results/icount-<python>.json)")
    args = parser.parse_args(argv)
    if args.case:
        return child(args.case, args.variant, args.n1, args.n2)

    import cases

    valgrind = shutil.which("valgrind")
    if not valgrind:
        sys.exit("error: valgrind not found; install it (Debian: apt-get install valgrind)")
    global MARKER
    MARKER = find_marker(valgrind)
    if not MARKER:
        sys.exit("error: callgrind finds none of %s in %s: install its symbols (Debian: apt-get install python%d.%d-dbg)"
                 % (", ".join(MARKERS), sys.executable, *sys.version_info[:2]))
    wanted = args.only.split(",") if args.only else None
    rows = [r for r in cases.rows("icount") if r.icount
            and (wanted is None or any(r.id.startswith(w) for w in wanted))]

    def sizes(row):
        n1, n2 = row.icount
        return (max(1, n1 // 10), max(2, n2 // 10)) if args.quick else (n1, n2)

    started = time.perf_counter()
    keys = [(row, index) for row in rows for index in range(len(row.variants))]
    with tempfile.TemporaryDirectory(prefix="tarnix-icount-") as out_dir:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(count, valgrind, out_dir, row.id, index, *sizes(row)) for row, index in keys]
            counts = {(row.id, index): f.result() for (row, index), f in zip(keys, futures)}

    def out(text):
        print(text, flush=True)

    import greenlet

    out(f"tarnix instruction counts: Python {platform.python_version()} ({sys.implementation.name}, "
        f"{platform.machine()}), greenlet {greenlet.__version__}, callgrind"
        + (", quick" if args.quick else ""))
    out("instructions per operation; ratio = tarnix / that variant; below 1 tarnix runs fewer")
    example = valgrind_command(valgrind, "callgrind.out", rows[0].id, 0, *sizes(rows[0])) if rows else []
    out("each variant: PYTHONHASHSEED=0 " + " ".join(example))
    report = {"python": platform.python_version(), "implementation": sys.implementation.name,
              "machine": platform.machine(), "greenlet": greenlet.__version__, "quick": args.quick,
              "date": datetime.datetime.now().isoformat(timespec="seconds"), "rows": []}
    for row in rows:
        raw = [counts[(row.id, i)] for i in range(len(row.variants))]
        base = row.baseline
        base_i = row.variants.index(base) if base else None
        net = [r - raw[base_i] if base is not None and i != base_i else r for i, r in enumerate(raw)]
        out(f"\n{row.title}" + (f"   [net of {base.name}]" if base else ""))
        entries = []
        for i, v in enumerate(row.variants):
            entry = {"name": v.name, "role": v.role, "instructions": raw[i]}
            line = f"  {v.name:<36}{net[i]:>12.0f}"
            if i == base_i:
                line += "   (baseline, taken off the others)"
            else:
                entry["net_instructions"] = net[i]
                if i:
                    ratio = net[0] / net[i] if net[i] > 0 and net[0] > 0 else None
                    entry["ratio"] = ratio
                    line += f"{'-' if ratio is None else format(ratio, '.2f'):>8}"
            entries.append(entry)
            out(line)
        report["rows"].append({"id": row.id, "title": row.title, "params": row.params,
                               "baseline": base.name if base else None, "variants": entries})
    report["seconds"] = time.perf_counter() - started
    out(f"\n{len(keys)} valgrind runs in {report['seconds']:.0f} s")

    cases.write_report(report, args.json, "icount")


if __name__ == "__main__":
    main()
