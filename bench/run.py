"""Time tarnix's local objects against their references, interleaved in one process.

Every row times tarnix and its references in the same process: each variant is
first calibrated to a sample of about --sample-ms, then all variants of the row
are sampled in turn, in a rotating order, for --rounds rounds. Reported per
operation: the minimum and the median of the samples, and the ratio
tarnix / reference of both (below 1.00 means tarnix is faster). Where a row has
a baseline (the empty timing loop, a bare switch, a bare new greenlet), each
sample has the baseline's sample of the same round taken off, and the minimum,
the median and the ratios are those of the net samples. A net figure below the
row's resolution, the spread of the baseline's own samples between their
quartiles, cannot be told from zero: it is shown as "< resolution", with no ratio. Memory is measured
per (holder, object) pair with tracemalloc and sys.getallocatedblocks(), and registries' own tables
(sys.getsizeof of their dicts) before and after a burst of greenlets, of one local and of many.

Targets are judged by the ratio of net medians; where a row has the floor local (the same objects
as tarnix by the data model's steps, bench/floor), each target also shows the floor's own ratio and
tarnix / floor, and a target against the floor is judged by that ratio directly.

The collector is off while a sample runs, except in the request workload, which runs as an
application would: a server's requests, many greenlets at once, with the collector on. Its row
shows the whole run's figures and ratios beside the net ones.

The same figures go to a JSON file (--json).
"""

import argparse
import datetime
import gc
import os
import platform
import statistics
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import greenlet  # noqa: E402

import cases  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def sample(variant, n):
    """Seconds per operation for one prepared batch of about n operations."""
    prepared = variant.prepare(n)
    # The collector would run at moments that depend on what earlier samples
    # left behind; like timeit, it stays off while the batch runs, unless the
    # variant measures it too: then every sample starts from a collection.
    was_enabled = gc.isenabled()
    if variant.gc:
        gc.collect()
        gc.enable()
    else:
        gc.disable()
    try:
        start = time.perf_counter()
        prepared.run()
        elapsed = time.perf_counter() - start
    finally:
        if was_enabled:
            gc.enable()
        else:
            gc.disable()
    if prepared.cleanup:
        prepared.cleanup()
    return elapsed / prepared.ops, prepared.ops


def calibrate(variant, target, n_start, n_max):
    n = n_start
    while True:
        per_op, ops = sample(variant, n)
        if per_op * ops >= target or n >= n_max:
            return n
        grow = target / max(per_op * ops, 1e-7) * 1.2
        n = min(n_max, max(2 * n, int(n * grow)))


def measure_row(row, rounds, target, n_floor, n_max):
    for variant in row.variants:
        variant.open()
    try:
        sizes = {v.name: calibrate(v, target, 16, n_max) for v in row.variants}
        if row.shared_size:
            # The slowest variant sets the size, so that no sample runs for long.
            n = max(n_floor, min(n for name, n in sizes.items() if name != getattr(row.baseline, "name", None)))
            sizes = dict.fromkeys(sizes, min(n, n_max))
        samples = {v.name: [] for v in row.variants}
        ops = {}
        for r in range(rounds):
            shift = r % len(row.variants)
            for variant in row.variants[shift:] + row.variants[:shift]:
                per_op, ops[variant.name] = sample(variant, sizes[variant.name])
                samples[variant.name].append(per_op)
    finally:
        for variant in row.variants:
            variant.close()
    return samples, ops


def summarise(row, samples, ops):
    base = row.baseline
    tarnix = row.variants[0]
    # A net sample takes the baseline's sample of the same round off; the
    # baseline's own spread over the rounds (between its quartiles, so that
    # one disturbed round does not set it) is what that subtraction may be
    # off by, so net figures below it say nothing but "about zero".
    resolution = _spread(samples[base.name]) if base is not None else None
    figures = {}
    out = []
    for v in row.variants:
        raw = samples[v.name]
        net = [s - b for s, b in zip(raw, samples[base.name])] if base is not None and v is not base else raw
        entry = {
            "name": v.name,
            "role": v.role,
            "ops_per_sample": ops[v.name],
            "net_samples_s": net,
            "samples_s": raw,
            "min_s": min(raw),
            "median_s": statistics.median(raw),
        }
        lo, mid = min(net), statistics.median(net)
        if base is not None and v is not base:
            entry["net_min_s"], entry["net_median_s"] = lo, mid
            entry["below_resolution"] = {"min": lo <= resolution, "median": mid <= resolution}
        figures[v.name] = (None if entry.get("below_resolution", {}).get("min") else lo,
                           None if entry.get("below_resolution", {}).get("median") else mid)
        out.append(entry)
    floor = row.floor
    for entry in out:
        if entry["name"] not in (tarnix.name, getattr(base, "name", None)):
            (t_lo, t_mid), (v_lo, v_mid) = figures[tarnix.name], figures[entry["name"]]
            entry["ratio_min"] = _ratio(t_lo, v_lo)
            entry["ratio_median"] = _ratio(t_mid, v_mid)
            entry["raw_ratio_min"] = _ratio(min(samples[tarnix.name]), min(samples[entry["name"]]))
            entry["raw_ratio_median"] = _ratio(statistics.median(samples[tarnix.name]),
                                               statistics.median(samples[entry["name"]]))
            if floor is not None and entry["name"] != floor.name:
                entry["floor_ratio_median"] = _ratio(figures[floor.name][1], v_mid)
    result = {
        "id": row.id,
        "group": row.group,
        "title": row.title,
        "unit": "s/op",
        "params": row.params,
        "baseline": base.name if base else None,
        "resolution_s": resolution,
        "variants": out,
    }
    result["floor"] = floor.name if floor else None
    result["whole_run"] = row.whole_run
    ratios = {e["name"]: e.get("ratio_median") for e in out}
    # met: None when a figure is below the resolution, so no ratio says either way.
    result["targets"] = cases.verdicts(row, ratios.get)
    return result


def _spread(values):
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q3 - q1


def _ratio(a, b):
    # None where either figure is below the resolution (or, without a
    # baseline, not positive): no ratio of such figures means anything.
    if a is None or b is None or a <= 0 or b <= 0:
        return None
    return a / b


def measure_memory(rounds, holders, objects):
    results = {v.name: {"bytes": [], "blocks": []} for v in cases.memory_variants()}
    variants = cases.memory_variants()
    pairs = holders * objects
    for r in range(rounds):
        shift = r % len(variants)
        for v in variants[shift:] + variants[:shift]:
            for traced in (True, False):
                pool = v.holders(holders)
                pool.open()
                objs = [v.make() for _ in range(objects)]
                job = cases._touch_job(objs, v.per_object)
                gc.collect()
                if traced:
                    tracemalloc.start()
                    before = tracemalloc.get_traced_memory()[0]
                else:
                    before = sys.getallocatedblocks()
                pool.run(job)
                if traced:
                    grown = tracemalloc.get_traced_memory()[0] - before
                    tracemalloc.stop()
                    results[v.name]["bytes"].append(grown / pairs)
                else:
                    results[v.name]["blocks"].append((sys.getallocatedblocks() - before) / pairs)
                del job, objs
                pool.close()
    out = []
    for v in variants:
        entry = {"name": v.name, "role": v.role}
        for unit in ("bytes", "blocks"):
            values = results[v.name][unit]
            entry[unit] = values
            entry[f"{unit}_min"] = min(values)
            entry[f"{unit}_median"] = statistics.median(values)
        out.append(entry)
    tarnix = out[0]
    for entry in out[1:]:
        for unit in ("bytes", "blocks"):
            entry[f"{unit}_ratio_median"] = _ratio(tarnix[f"{unit}_median"], entry[f"{unit}_median"])
    return {"id": "memory", "group": "memory",
            "title": f"memory per (holder, object) pair, {holders} holders x {objects} objects",
            "params": {"holders": holders, "objects": objects}, "variants": out}


def fmt_time(seconds):
    if seconds is None:
        return "-"
    ns = seconds * 1e9
    if abs(ns) >= 10_000:
        return f"{ns / 1000:.1f} us"
    return f"{ns:.1f} ns"


def fmt_ratio(r):
    return "-" if r is None else f"{r:.2f}"


def print_row(result, out):
    base = result["baseline"]
    resolution = result.get("resolution_s")
    floor = result.get("floor")
    notes = [f"net of {base}; resolution {fmt_time(resolution)}"] if base else []
    if floor:
        notes.append(f"f med: {floor} / that variant")
    out(f"\n{result['title']}" + (f"   [{'; '.join(notes)}]" if notes else ""))
    for e in result["variants"]:
        is_base = e["name"] == base
        if is_base or base is None:
            lo, mid = fmt_time(e["min_s"]), fmt_time(e["median_s"])
        else:
            below = e["below_resolution"]
            lo, mid = ("< res" if below[k] else fmt_time(e[f"net_{k}_s"]) for k in ("min", "median"))
        line = f"  {e['name']:<36}{lo:>11}{mid:>11}"
        if "ratio_min" in e:
            line += f"{fmt_ratio(e['ratio_min']):>8}{fmt_ratio(e['ratio_median']):>8}"
            if "floor_ratio_median" in e:
                line += f"{fmt_ratio(e['floor_ratio_median']):>8}"
        elif is_base:
            line += "   (baseline, taken off the others)"
        out(line)
    if result.get("whole_run"):
        out("  whole run, baseline included:")
        for e in result["variants"]:
            line = f"    {e['name']:<34}{fmt_time(e['min_s']):>11}{fmt_time(e['median_s']):>11}"
            if "raw_ratio_min" in e:
                line += f"{fmt_ratio(e['raw_ratio_min']):>8}{fmt_ratio(e['raw_ratio_median']):>8}"
            out(line)
    for line in cases.verdict_lines(result["targets"]):
        out(line)


def print_memory(result, out):
    out(f"\n{result['title']}")
    out(f"  {'':<36}{'B min':>9}{'B median':>10}{'blocks':>8}{'ratio B':>9}{'ratio blk':>10}")
    for e in result["variants"]:
        line = f"  {e['name']:<36}{e['bytes_min']:>9.1f}{e['bytes_median']:>10.1f}{e['blocks_median']:>8.2f}"
        if "bytes_ratio_median" in e:
            line += f"{fmt_ratio(e['bytes_ratio_median']):>9}{fmt_ratio(e['blocks_ratio_median']):>10}"
        out(line)


def measure_burst(count, objects=1):
    variants = []
    for v in cases.burst_variants():
        entry = {"name": v.name, "role": v.role, **cases.burst_memory(v, count, objects)}
        entry["met"] = entry["ratio"] <= cases.BURST_LIMIT
        variants.append(entry)
    if objects == 1:
        row_id = "burst_memory"
        title = f"a registry's own table (sys.getsizeof of its dicts) around a burst of {count} greenlets"
    else:
        row_id = "burst_memory_locals"
        title = (f"the tables of {objects} locals' registries (sys.getsizeof of their dicts, summed) around a burst "
                 f"of {count} greenlets that use all of them")
    return {"id": row_id, "group": "memory", "title": title, "params": {"greenlets": count, "locals": objects},
            "max_ratio": cases.BURST_LIMIT, "variants": variants}


def print_burst(result, out):
    out(f"\n{result['title']}")
    out(f"  {'':<36}{'before':>10}{'peak':>12}{'after':>12}{'entries':>9}{'after/before':>14}{'tables over':>13}")
    for e in result["variants"]:
        out(f"  {e['name']:<36}{e['before_bytes']:>10}{e['peak_bytes']:>12}{e['after_bytes']:>12}"
            f"{e['after_entries']:>9}{e['ratio']:>14.2f}{e['tables_over_limit']:>13}")
    tarnix = result["variants"][0]
    limit, objects = result["max_ratio"], result["params"]["locals"]
    if objects > 1:
        out(f"  tables over: of the {objects}, how many end above {limit:.2f} x their own size before")
    out(f"  target: tarnix after the burst <= {limit:.2f} x before: {tarnix['ratio']:.2f}, "
        f"{'met' if tarnix['met'] else 'NOT met'}")


def default_json_path():
    return os.path.join(HERE, "results", f"run-{cases.python_label()}.json")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="tiny sizes and few rounds: checks the instrument, measures nothing")
    parser.add_argument("--rounds", type=int, help="samples per variant (default 7, quick 3)")
    parser.add_argument("--sample-ms", type=float, help="target length of one sample (default 20, quick 0.2)")
    parser.add_argument("--only", help="comma-separated row ids (or prefixes) to run; memory is the id 'memory'")
    parser.add_argument("--json", default=None,
                        help=f"where to write the figures (default {os.path.relpath(default_json_path())})")
    args = parser.parse_args(argv)

    profile = "quick" if args.quick else "full"
    rounds = args.rounds or (3 if args.quick else 7)
    target = (args.sample_ms or (0.2 if args.quick else 20.0)) / 1000
    n_floor, n_max = (16, 2_000) if args.quick else (1_000, 2_000_000)
    sizes = cases.SIZES[profile]
    wanted = args.only.split(",") if args.only else None

    def selected(row_id):
        return wanted is None or any(row_id.startswith(w) for w in wanted)

    def out(text):
        print(text, flush=True)

    out(f"tarnix benchmark: Python {platform.python_version()} ({sys.implementation.name}, {platform.machine()}), "
        f"greenlet {greenlet.__version__}, {os.cpu_count()} CPUs, {profile} profile, {rounds} rounds")
    for line in (
        "per operation: min and median of the samples; ratio = tarnix / that variant (min, median);",
        "  below 1 tarnix is faster",
        "[net of X]: X's sample of the same round is taken off each sample; '< res': the net figure is below",
        "  the resolution (the spread of X's own samples between their quartiles), too small to tell from zero",
        "target: tarnix <= R x V: the ratio of net medians this project aims at against V; met / NOT met",
        "  says whether this run's ratio is within it. Ratios move by a few tenths between runs on a busy",
        f"  machine. Where a row has the {cases.FLOOR} (tarnix's objects, by the data model's steps), 'f med' is",
        "  its ratio to each variant, and each target says how it fares and whether tarnix is within",
        f"  {cases.FLOOR_LIMIT:.2f} x of it",
    ):
        out(line)
    out(f"  {'variant':<36}{'min':>11}{'median':>11}{'r min':>8}{'r med':>8}{'f med':>8}")
    report = {
        "python": platform.python_version(),
        "implementation": sys.implementation.name,
        "executable": sys.executable,
        "machine": platform.machine(),
        "greenlet": greenlet.__version__,
        "cpus": os.cpu_count(),
        "profile": profile,
        "rounds": rounds,
        "sample_s": target,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "rows": [],
    }
    started = time.perf_counter()
    for row in cases.rows(profile):
        if not selected(row.id):
            continue
        samples, ops = measure_row(row, rounds, target, n_floor, n_max)
        result = summarise(row, samples, ops)
        report["rows"].append(result)
        print_row(result, out)
    if selected("memory"):
        result = measure_memory(rounds if args.quick else 5, sizes["memory_holders"], sizes["memory_locals"])
        report["rows"].append(result)
        print_memory(result, out)
    if selected("burst_memory"):
        result = measure_burst(sizes["burst"])
        report["rows"].append(result)
        print_burst(result, out)
    if selected("burst_memory_locals"):
        objects, count = sizes["burst_locals"]
        result = measure_burst(count, objects)
        report["rows"].append(result)
        print_burst(result, out)
    report["seconds"] = time.perf_counter() - started
    out(f"\n{len(report['rows'])} rows in {report['seconds']:.0f} s")

    cases.write_report(report, args.json, "run")


if __name__ == "__main__":
    main()
