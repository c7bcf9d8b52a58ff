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
call costs around the batch cancels out. The collector is off, except for
variants that measure it too (the request workload), which count its runs.
Rows with a baseline (the empty loop, a bare switch, a bare new greenlet)
report the net cost, with the baseline's own count shown beside it. Compare switch rows by their net figures: what a
greenlet switch copies grows with the depth of the switching code's stack, and
counting through `functools.reduce` adds a few frames to it.

Instructions run inside the C library's allocator (glibc's malloc.c and
arena.c) are counted apart and left out of the figures: greenlet copies stacks
through it on every switch, and how much work it does there depends on the
heap's history, which differs from child to child. At 10k live greenlets a
switch's share moved by hundreds of instructions between children of one row,
more than a read costs, while the count without it stayed within a few.
CPython's own allocator is counted.

The child form, `icount.py --count ROW:INDEX:N1:N2 [--count ...]`, is what the
parent runs under valgrind; the report's header shows one such command, which
can be rerun by hand and read with callgrind_annotate. A full run gives every
variant a child of its own, so that nothing another variant left behind can
change its count. The quick profile (--quick) checks the instrument and
measures nothing: smaller structures and batches, and the variants shared out
among one child per job, so that it costs little more than the children's
start-up.
"""

import argparse
import concurrent.futures
import datetime
import functools
import gc
import glob
import os
import platform
import re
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
# The exit status when this machine or interpreter cannot be counted at all
# (no valgrind, or an interpreter stripped of the marker's symbol), as
# distinct from a count that failed: a test skips on it, and fails on any
# other error.
CANNOT_COUNT = 77


def _counted(prepared):
    functools.reduce(lambda _a, _b: prepared.run(), (None, None))


def child(specs, quick):
    """Counts each ROW:INDEX:N1:N2 of ``specs`` in turn; prints their batches' operation counts."""
    # The collector would run at points that differ between the batch sizes.
    gc.disable()
    import cases

    rows = {r.id: r for r in cases.rows(profile(quick))}
    for spec in specs:
        row_id, index, n1, n2 = spec.split(":")
        variant = rows[row_id].variants[int(index)]
        variant.open()
        ops = []
        for n, counted in ((int(n1), False), (int(n1), True), (int(n2), True)):
            prepared = variant.prepare(n)
            if counted:
                # A variant that measures the collector too has it on while
                # counted, after a collection that is not.
                if variant.gc:
                    gc.collect()
                    gc.enable()
                _counted(prepared)
                gc.disable()
                ops.append(prepared.ops)
            else:
                prepared.run()
            if prepared.cleanup:
                prepared.cleanup()
            del prepared
        variant.close()
        print(spec, *ops, flush=True)
    # Leave without tearing anything down, which would only cost time.
    os._exit(0)


def profile(quick):
    # The quick profile counts the structures of the timing run's quick profile.
    return "quick" if quick else "icount"


def child_command(valgrind, out, specs, quick):
    command = [valgrind, "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
               f"--toggle-collect={MARKER}", f"--dump-after={MARKER}",
               sys.executable, os.path.abspath(__file__)]
    for spec in specs:
        command += ["--count", spec]
    return command + (["--quick"] if quick else [])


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


# The C library's allocator, by source file, whose instructions are counted
# apart (see ALLOCATOR_NOTE).
ALLOCATOR_FILES = re.compile(r"/malloc/(malloc|arena)\.c$")
ALLOCATOR_NOTE = ("instructions in the C library's allocator (malloc.c, arena.c) are left out (the JSON has them\n"
                  "apart): greenlet copies stacks through it, at a cost that depends on the heap's history")


def read_counts(path, files):
    """(all instructions, those in the C library's allocator) of one dump.

    Self costs are summed by the source file they were run in; the cost line
    after a `calls=` line is the callee's inclusive cost, already counted
    where it ran. ``files`` keeps the compressed file names across the dumps
    of one child, in order, since a dump may refer to a name defined before.
    """
    total = allocator = 0
    summary = None
    fl = fi = None
    after_calls = False
    with open(path) as f:
        for line in f:
            first = line[0]
            if first.isdigit() or first in "+-*":
                if after_calls:
                    after_calls = False
                    continue
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                total += cost
                if (fi or fl) in files["allocator"]:
                    allocator += cost
            elif line.startswith("calls="):
                after_calls = True
            elif line.startswith(("fl=", "fi=", "fe=", "cfi=", "cfl=")):
                key, _, name = line.rstrip("\n").partition("=")
                ident, _, text = name.partition(" ") if name.startswith("(") else (name, "", name)
                if text:
                    files[ident] = text
                    if ALLOCATOR_FILES.search(text):
                        files["allocator"].add(ident)
                if key == "fl":
                    fl, fi = ident, None
                elif key in ("fi", "fe"):
                    fi = ident
            elif line.startswith("fn="):
                fi = None
            elif line.startswith(("summary:", "totals:")):
                summary = int(line.split()[1])
    if summary is None or summary != total:
        raise RuntimeError(f"{path}: the costs add up to {total}, its total says {summary}")
    return total, allocator


def count(valgrind, out_dir, number, specs, quick):
    """Instructions per operation of each ROW:INDEX:N1:N2 of ``specs``, from one child under callgrind:
    (those outside the C library's allocator, those inside it)."""
    out = os.path.join(out_dir, f"child{number}.out")
    cmd = child_command(valgrind, out, specs, quick)
    # A fixed hash seed gives the same dict layouts, and so the same probes, in every child.
    env = dict(os.environ, PYTHONHASHSEED="0")
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stdout}{done.stderr}")
    words = [line.split() for line in done.stdout.splitlines()]
    ops = {w[0]: tuple(map(int, w[1:])) for w in words if w and w[0] in specs}
    dumps = sorted(glob.glob(out + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    if len(dumps) != 2 * len(specs) or len(ops) != len(specs):
        raise RuntimeError(f"expected two dumps after {MARKER} per variant, found {len(dumps)}: {' '.join(cmd)}")
    files = {"allocator": set()}
    counts = [read_counts(p, files) for p in dumps]
    result = {}
    for i, spec in enumerate(specs):
        ops1, ops2 = ops[spec]
        if ops2 <= ops1:
            raise RuntimeError(f"{spec}: the second batch has {ops2} operations, the first {ops1}; "
                               "their difference is what is counted, so the second must be larger")
        (total1, allocator1), (total2, allocator2) = counts[2 * i], counts[2 * i + 1]
        allocator = (allocator2 - allocator1) / (ops2 - ops1)
        result[spec] = ((total2 - total1) / (ops2 - ops1) - allocator, allocator)
    return result


def _net_ratio(net, numerator, i):
    return net[numerator] / net[i] if net[i] > 0 and net[numerator] > 0 else None


def tarnix_only_row(row, raw, allocators, out):
    """The report of a row of which only the tarnix variant and the baseline
    were counted (--tarnix-only): their counts, the tarnix one net of the
    baseline, without ratios or targets, which need the other variants."""
    base_i = row.variants.index(row.baseline) if row.baseline else None
    out(f"\n{row.title}   [tarnix only" + (f"; net of {row.baseline.name}]" if row.baseline else "]"))
    entries = []
    for i, counted in raw.items():
        v = row.variants[i]
        entry = {"name": v.name, "role": v.role, "instructions": counted, "allocator_instructions": allocators[i]}
        line = f"  {v.name:<36}"
        if i == base_i:
            line += f"{counted:>12.0f}   (baseline, taken off the others)"
        else:
            entry["net_instructions"] = counted - raw[base_i] if base_i is not None else counted
            line += f"{entry['net_instructions']:>12.0f}"
        entries.append(entry)
        out(line)
    return {"id": row.id, "title": row.title, "params": row.params,
            "baseline": row.baseline.name if row.baseline else None, "floor": None, "variants": entries,
            "targets": [], "tarnix_only": True}


def usable_cpus():
    # The CPUs this process may run on, which a container or taskset may make
    # fewer than the machine has.
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", action="append", help=argparse.SUPPRESS)
    parser.add_argument("--only", help="comma-separated row ids (or prefixes) to count")
    parser.add_argument("--tarnix-only", action="store_true",
                        help="count only each row's tarnix variant and its baseline: the module's own cost, "
                             "for comparing two builds, without the ratios and targets that need the other variants")
    parser.add_argument("--quick", action="store_true",
                        help="small structures and batches, variants sharing children: checks the instrument")
    parser.add_argument("--jobs", type=int, default=usable_cpus(),
                        help="valgrind children at once (default: the CPUs this process may use)")
    parser.add_argument("--json", default=None,
                        help="where to write the figures (default bench/results/icount-<python>.json)")
    args = parser.parse_args(argv)
    if args.count:
        return child(args.count, args.quick)

    import cases

    valgrind = shutil.which("valgrind")
    if not valgrind:
        print("error: valgrind not found; install it (Debian: apt-get install valgrind)", file=sys.stderr)
        return CANNOT_COUNT
    global MARKER
    MARKER = find_marker(valgrind)
    if not MARKER:
        print("error: callgrind finds none of %s in %s: install its symbols (Debian: apt-get install "
              "python%d.%d-dbg)" % (", ".join(MARKERS), sys.executable, *sys.version_info[:2]), file=sys.stderr)
        return CANNOT_COUNT
    wanted = [w for w in args.only.split(",") if w] if args.only else None
    rows = [r for r in cases.rows(profile(args.quick)) if r.icount
            and (wanted is None or any(r.id.startswith(w) for w in wanted))]

    def spec(row, index):
        n1, n2 = row.icount_sizes(args.quick)
        return f"{row.id}:{index}:{n1}:{n2}"

    def counted_variants(row):
        # The variants of `row` to count: all of them, or tarnix's and the baseline they are net of.
        return [i for i, v in enumerate(row.variants)
                if not args.tarnix_only or v.role == "tarnix" or v is row.baseline]

    specs = [spec(row, index) for row in rows for index in counted_variants(row)]
    names = {spec(row, i): f"{row.id} / {v.name}" for row in rows for i, v in enumerate(row.variants)}
    jobs = max(1, args.jobs)
    # One variant per child in a full run; the quick one deals them out round
    # the children, so that each child has a mix of cheap and dear rows.
    groups = [specs[i::jobs] for i in range(min(jobs, len(specs)))] if args.quick else [[s] for s in specs]

    def progress(text):
        print(text, file=sys.stderr, flush=True)

    progress(f"counting {len(specs)} variants of {len(rows)} rows in {len(groups)} valgrind children, "
             f"{min(jobs, len(groups))} at once")
    started = time.perf_counter()
    counts, allocators, errors = {}, {}, []
    with tempfile.TemporaryDirectory(prefix="tarnix-icount-") as out_dir:
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            futures = {pool.submit(count, valgrind, out_dir, i, group, args.quick): group
                       for i, group in enumerate(groups)}
            for future in concurrent.futures.as_completed(futures):
                group = futures[future]
                try:
                    for s, (counted, allocator) in future.result().items():
                        counts[s], allocators[s] = counted, allocator
                    done = "counted"
                except (RuntimeError, subprocess.TimeoutExpired) as exc:
                    # The other children go on; what they count is still reported.
                    errors.append(str(exc))
                    done = "FAILED"
                elapsed = time.perf_counter() - started
                for s in group:
                    progress(f"  {elapsed:5.0f} s  {len(counts):>4}/{len(specs)}  {done} {names[s]}")

    def out(text):
        print(text, flush=True)

    import greenlet

    out(f"tarnix instruction counts: Python {platform.python_version()} ({sys.implementation.name}, "
        f"{platform.machine()}), greenlet {greenlet.__version__}, callgrind"
        + (", quick: checks the instrument, the counts are not for comparison" if args.quick else ""))
    out("instructions per operation; ratio = tarnix / that variant; below 1 tarnix runs fewer; targets are")
    out(f"judged by these ratios; rows with the {cases.FLOOR} (tarnix's objects, by the data model's steps) show")
    out(f"its ratio to each variant, and each target says whether tarnix is within {cases.FLOOR_LIMIT:.2f} x of it;")
    out(ALLOCATOR_NOTE)
    example = child_command(valgrind, "callgrind.out", groups[0][:1], args.quick) if groups else []
    out("each variant: PYTHONHASHSEED=0 " + " ".join(example))
    report = {"python": platform.python_version(), "implementation": sys.implementation.name,
              "machine": platform.machine(), "greenlet": greenlet.__version__, "quick": args.quick,
              "date": datetime.datetime.now().isoformat(timespec="seconds"), "rows": []}
    for row in rows:
        if any(spec(row, i) not in counts for i in counted_variants(row)):
            out(f"\n{row.title}   [not counted: a child failed]")
            continue
        if args.tarnix_only:
            report["rows"].append(tarnix_only_row(row, {i: counts[spec(row, i)] for i in counted_variants(row)},
                                                  {i: allocators[spec(row, i)] for i in counted_variants(row)}, out))
            continue
        raw = [counts[spec(row, i)] for i in range(len(row.variants))]
        base = row.baseline
        base_i = row.variants.index(base) if base else None
        net = [r - raw[base_i] if base is not None and i != base_i else r for i, r in enumerate(raw)]
        floor_i = row.variants.index(row.floor) if row.floor else None
        notes = ([f"net of {base.name}"] if base else []) + ([f"last column: {row.floor.name} / that"]
                                                             if row.floor else [])
        out(f"\n{row.title}" + (f"   [{'; '.join(notes)}]" if notes else ""))
        entries = []

        for i, v in enumerate(row.variants):
            entry = {"name": v.name, "role": v.role, "instructions": raw[i],
                     "allocator_instructions": allocators[spec(row, i)]}
            line = f"  {v.name:<36}{net[i]:>12.0f}"
            if i == base_i:
                line += "   (baseline, taken off the others)"
            else:
                entry["net_instructions"] = net[i]
                if i:
                    entry["ratio"] = _net_ratio(net, 0, i)
                    line += f"{cases.fmt_ratio(entry['ratio']):>8}"
                    if floor_i is not None and i != floor_i:
                        entry["floor_ratio"] = _net_ratio(net, floor_i, i)
                        line += f"{cases.fmt_ratio(entry['floor_ratio']):>8}"
            entries.append(entry)
            out(line)
        ratios = {e["name"]: e.get("ratio") for e in entries}
        targets = cases.verdicts(row, ratios.get)
        for line in cases.verdict_lines(targets):
            out(line)
        report["rows"].append({"id": row.id, "title": row.title, "params": row.params,
                               "baseline": base.name if base else None, "floor": row.floor.name if row.floor else None,
                               "variants": entries, "targets": targets})
    report["seconds"] = time.perf_counter() - started
    report["errors"] = errors
    out(f"\n{len(specs)} variants counted in {len(groups)} valgrind runs in {report['seconds']:.0f} s")

    cases.write_report(report, args.json, "icount")
    if errors:
        for error in errors:
            print(f"error: {error}", file=sys.stderr)
        sys.exit(f"error: {len(errors)} of {len(groups)} valgrind runs failed; their rows are not counted")


if __name__ == "__main__":
    sys.exit(main())
