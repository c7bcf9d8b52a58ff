"""The README's speed tables, made from the instruction counts kept in bench/published/.

Each table sits in README.md between `<!-- bench-tables: NAME -->` and
`<!-- /bench-tables -->`; this script rewrites what is between from the
committed results of `make bench-icount`, one file per CPython
(published/icount-cpython3.X.json), so that no figure is typed by hand:

    python bench/tables.py                    # rewrite the README's tables (make bench-tables)
    python bench/tables.py --publish 3.9 3.13 # first take those versions' latest runs from
                                              # bench/results/ (make bench-publish PY="3.9 3.13")

tests/test_readme.py fails when the README's tables are not what this
script makes of the committed files.

Only the standard library is used, so any CPython from 3.9 on runs it.
"""

import argparse
import json
import os
import re
import shutil
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLISHED = os.path.join(HERE, "published")
RESULTS = os.path.join(HERE, "results")
README = os.path.join(HERE, "..", "README.md")
BLOCK = re.compile(r"(<!-- bench-tables: ([\w-]+) -->\n)(.*?)(<!-- /bench-tables -->)", re.S)


class Line:
    """One row of the reference table: tarnix ÷ a reference for each (benchmark row, variant) of ``parts``.

    ``names`` follows the figures in the first column, which alone says what
    they are divided by; it may name a count as {ROW} (tarnix's net
    instructions per operation in that row). ``each`` puts "×" after every
    figure there, not only after the last; ``joint`` gives the columns of
    several versions one range over all the parts, not one per part.
    """

    def __init__(self, label, parts, names="", sep=", ", each=False, joint=False):
        self.label, self.parts, self.names, self.sep, self.each, self.joint = label, parts, names, sep, each, joint


TL, TL_SUB = "threading.local", "threading.local subclass"
SUBCLASS_READS = [(row, TL_SUB) for row in ("class_default", "method", "property", "slot")]
SWITCHES = ["switch_read_1", "switch_read_100", "switch_read_10k"]

REFERENCE_LINES = [
    Line("read a greenlet's own value", [("read_hit", TL)], "`threading.local` ({read_hit} instructions)"),
    Line("assign", [("assign", TL)], "`threading.local`"),
    Line("read, assign through a subclass", [("read_hit_sub", TL_SUB), ("assign_sub", TL_SUB)],
         "a `threading.local` subclass"),
    Line("class default, method, property, slot through a subclass", SUBCLASS_READS, joint=True),
    Line("`__getattr__` fallback", [("getattr_fallback", TL_SUB)], "a `threading.local` subclass"),
    Line('`getattr(obj, "missing", None)`', [("getattr_default", TL)],
         "(every miss adds the module's traceback entry)"),
    Line("first read after a switch, 1 / 100 / 10k live greenlets", [(row, "ContextVar.get") for row in SWITCHES],
         "`ContextVar.get`", sep=" / "),
    Line("first use of `local()` / a subclass without `__init__` in a new greenlet",
         [("first_use", "ContextVar.set"), ("first_use_sub", "ContextVar.set")],
         "`ContextVar.set` there", sep=" / ", each=True),
    Line("creating `local()` / a small subclass", [("create", TL), ("create_sub", TL_SUB)],
         "`threading.local()` / its subclass", sep=" / ", each=True),
    Line("greenlet death, per object it used", [("greenlet_death_1", "ContextVar holding a dict")],
         "a `ContextVar` holding a dict"),
    Line("a local's death, per greenlet holding values", [("local_death", TL)], "`threading.local`"),
]

# The reference table: the reference version in full, the versions between
# as the range they span, the newest each on its own.
REFERENCE_COLUMNS = [["3.9"], ["3.10", "3.11", "3.12", "3.13"], ["3.14"], ["3.15"]]

FLOOR_LINES = [
    ("a request: 2 locals, 3 values each, 3 switches, among 10k greenlets", "request"),
    ("first use of `local()` in a new greenlet", "first_use"),
    ("first use of a request's two `local()` objects", "first_use_2"),
    ("first use of a subclass with `__init__(a, b)`", "first_use_init"),
    ("creating `local()`", "create"),
    ("first read after a switch, 1 live greenlet", "switch_read_1"),
    ("the same, 100 live greenlets", "switch_read_100"),
    ("the same, 10k live greenlets", "switch_read_10k"),
    ("greenlet death, 1 object per greenlet", "greenlet_death_1"),
    ("greenlet death, 10 objects per greenlet", "greenlet_death_10"),
    ("a local's death, per greenlet holding values", "local_death"),
]
FLOOR_VERSIONS = ["3.9", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15"]
FLOOR = "floor local"

VERSIONS = FLOOR_VERSIONS
NEEDED_ROWS = sorted({row for line in REFERENCE_LINES for row, _ in line.parts} | {row for _, row in FLOOR_LINES})


def result_name(version):
    return f"icount-cpython{version}.json"


def load(directory=PUBLISHED, versions=VERSIONS):
    """{version: report} of the results in ``directory``; each report gets its rows by id as "by_id"."""
    results = {}
    for version in versions:
        with open(os.path.join(directory, result_name(version)), encoding="utf-8") as f:
            report = json.load(f)
        report["by_id"] = {row["id"]: row for row in report["rows"]}
        results[version] = report
    return results


def variant(report, row_id, name):
    for v in report["by_id"][row_id]["variants"]:
        if v["name"] == name:
            return v
    raise KeyError(f"CPython {report['python']}: row {row_id} has no variant {name!r}")


def tarnix(report, row_id):
    (own,) = [v for v in report["by_id"][row_id]["variants"] if v["role"] == "tarnix"]
    return own


def ratio(report, row_id, name):
    value = variant(report, row_id, name).get("ratio")
    if value is None:
        raise ValueError(f"CPython {report['python']}: {row_id} / {name} has no ratio")
    return value


def fmt(value):
    return f"{value:.2f}"


def span(values):
    low, high = fmt(min(values)), fmt(max(values))
    return f"{low} ×" if low == high else f"{low} to {high} ×"


def reference_cell(line, reports, first):
    if len(reports) > 1:
        if line.joint:
            return span([ratio(r, *part) for r in reports for part in line.parts])
        return line.sep.join(span([ratio(r, *part) for r in reports]) for part in line.parts)
    (report,) = reports
    figures = [fmt(ratio(report, *part)) for part in line.parts]
    text = line.sep.join(f + " ×" for f in figures) if first and line.each else line.sep.join(figures) + " ×"
    if first and line.names:
        counts = {row: f"{tarnix(report, row)['net_instructions']:,.0f}" for row, _ in line.parts}
        text += " " + line.names.format(**counts)
    return text


def column_title(versions, first):
    title = versions[0] if len(versions) == 1 else f"{versions[0]} to {versions[-1]}"
    return f"CPython {title}" if first else title


def row(cells):
    return "| " + " | ".join(cells) + " |"


def rule(columns):
    return "|" + "---|" * columns


def provenance(results, versions):
    """Which interpreters and greenlets counted the figures, and where the files are."""
    runs = []  # [greenlet, [CPython releases]] for each run of versions that used one greenlet
    for v in versions:
        if not runs or runs[-1][0] != results[v]["greenlet"]:
            runs.append([results[v]["greenlet"], []])
        runs[-1][1].append(results[v]["python"])
    groups = "; ".join(f"{and_list(pythons)} with greenlet {g}" for g, pythons in runs)
    machines = and_list(sorted({results[v]["machine"] for v in versions}))
    text = f"Counted on CPython {groups}, on {machines}; the counts are in `bench/published/`."
    return textwrap.fill(text, 76, break_long_words=False, break_on_hyphens=False).splitlines()


def and_list(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def reference_table(results):
    lines = ["Instruction counts (`make bench-icount`, `PY=3.9` for one version),", "tarnix ÷ reference:", "",
             row(["operation"] + [column_title(c, i == 0) for i, c in enumerate(REFERENCE_COLUMNS)]),
             rule(1 + len(REFERENCE_COLUMNS))]
    for line in REFERENCE_LINES:
        cells = [reference_cell(line, [results[v] for v in c], i == 0) for i, c in enumerate(REFERENCE_COLUMNS)]
        lines.append(row([line.label] + cells))
    return lines + [""] + provenance(results, [v for c in REFERENCE_COLUMNS for v in c])


def floor_table(results):
    lines = ["tarnix ÷ floor, by instruction count (`make bench-icount`):", "",
             row(["operation"] + FLOOR_VERSIONS), rule(1 + len(FLOOR_VERSIONS))]
    for label, row_id in FLOOR_LINES:
        lines.append(row([label] + [fmt(ratio(results[v], row_id, FLOOR)) for v in FLOOR_VERSIONS]))
    return lines + [""] + provenance(results, FLOOR_VERSIONS)


TABLES = {"icount": reference_table, "icount-floor": floor_table}


def rewrite(text, results):
    """``text`` with every table between its markers made afresh; each table must appear exactly once."""
    seen = []

    def replace(match):
        opening, name, _, closing = match.groups()
        if name not in TABLES:
            raise ValueError(f"README.md names an unknown table {name!r}; known: {', '.join(TABLES)}")
        seen.append(name)
        return opening + "\n".join(TABLES[name](results)) + "\n" + closing

    text = BLOCK.sub(replace, text)
    if sorted(seen) != sorted(TABLES):
        raise ValueError(f"README.md must hold each of the tables {', '.join(TABLES)} once; it holds {seen}")
    return text


def publish(versions):
    """Copies each version's latest result from bench/results/ to bench/published/, if all are full runs."""
    reports = {}
    for version in versions:
        source = os.path.join(RESULTS, result_name(version))
        if not os.path.exists(source):
            sys.exit(f"error: no {source}: run make bench-icount PY={version} first")
        with open(source, encoding="utf-8") as f:
            report = json.load(f)
        missing = sorted(set(NEEDED_ROWS) - {r["id"] for r in report["rows"]})
        if report["quick"] or report["errors"] or missing:
            why = ("a quick run" if report["quick"] else f"{len(report['errors'])} children failed"
                   if report["errors"] else f"rows missing: {', '.join(missing)} (a run with --only?)")
            sys.exit(f"error: {source} is not a full count ({why}): run make bench-icount PY={version}")
        reports[source] = report
    # Nothing is copied unless every version named can be: a refused one leaves all as they were.
    os.makedirs(PUBLISHED, exist_ok=True)
    for source, report in reports.items():
        shutil.copyfile(source, os.path.join(PUBLISHED, os.path.basename(source)))
        print(f"published {os.path.relpath(source)} (CPython {report['python']}, {report['date']})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--publish", nargs="+", metavar="VERSION",
                        help="first copy these versions' results from bench/results/ to bench/published/")
    args = parser.parse_args(argv)
    if args.publish:
        publish(args.publish)
    with open(README, encoding="utf-8") as f:
        text = f.read()
    new = rewrite(text, load())
    if new != text:
        with open(README, "w", encoding="utf-8") as f:
            f.write(new)
        print("README.md: speed tables rewritten from bench/published/")
    else:
        print("README.md: speed tables already current")
    return 0


if __name__ == "__main__":
    sys.exit(main())
