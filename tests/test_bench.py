"""The benchmark runs end to end and reports every row it promises, and the
floor module it compares with builds and keeps values as the module does
(its objects are those of the module: test_registry.py compares the two).

Smoke tests of the instruments only: they run the tiny profiles and check the
shape of the figures, never their size, since speed is measured by the
benchmark itself and not by tests.
"""

import json
import os
import re
import shutil
import subprocess
import sys
from statistics import median

import greenlet
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What bench/icount.py exits with where it cannot count at all.
CANNOT_COUNT = 77


def test_floor_keeps_a_value_per_greenlet(floor):
    obj = floor.local()
    obj.x = 1

    def other():
        with pytest.raises(AttributeError, match="'_floor.local' object has no attribute 'x'"):
            obj.x
        obj.x = 2
        obj.y = 3
        del obj.y
        with pytest.raises(AttributeError) as caught:
            del obj.y
        assert type(caught.value.__context__) is KeyError  # raised while handling it, as the module's
        return obj.x

    assert greenlet.greenlet(other).switch() == 2
    assert obj.x == 1

    # Reads after switches back and forth see the running greenlet's value.
    def ping(value):
        obj.x = value
        while True:
            greenlet.getcurrent().parent.switch(obj.x)

    a, b = greenlet.greenlet(ping), greenlet.greenlet(ping)
    assert [a.switch("a"), b.switch("b"), a.switch(), obj.x, b.switch(), a.switch()] == ["a", "b", "a", 1, "b", "a"]
    assert obj.__class__ is floor.local
    with pytest.raises(TypeError):
        floor.local(1)
    with pytest.raises(TypeError, match="Initialization arguments are not supported"):
        floor.local(a=1)


def test_floor_runs_a_subclass_init_once_in_each_greenlet(floor):
    # What the module does on a subclass's first use in a greenlet, the floor
    # does too: __init__ with the construction arguments, while the KeyError
    # of the missing entry is being handled; and class attributes keep their
    # precedence.
    seen = []

    class Sub(floor.local):
        default = 1
        prop = property(lambda self: "prop")

        def method(self):
            return "method"

        def __init__(self, a, b=None):
            seen.append((a, b, sys.exc_info()[1]))
            if a == "fail" and sys.exc_info()[1] is not None:  # a lazy call only
                raise ValueError("init")
            self.value = a

    obj = Sub(1, b=2)
    assert seen == [(1, 2, None)] and obj.value == 1

    def other():
        obj.__dict__["prop"] = "shadowed"
        return obj.value, obj.default, obj.method(), obj.prop, sys.exc_info()

    glet = greenlet.greenlet(other)
    assert glet.switch() == (1, 1, "method", "prop", (None, None, None))
    (_, _, handled) = seen[1]
    assert seen[1][:2] == (1, 2) and type(handled) is KeyError and handled.args == (id(glet),)
    assert handled.__traceback__.tb_frame.f_code.co_name == "_floor._local_get_dict"
    with pytest.raises(AttributeError, match="'Sub' object has no attribute 'missing'"):
        obj.missing

    failing = Sub("fail")

    def fails():
        with pytest.raises(ValueError, match="init") as caught:
            failing.value
        assert type(caught.value.__context__) is KeyError
        failing.value = 2
        return failing.value

    assert greenlet.greenlet(fails).switch() == 2 and len(seen) == 4

    # The handled exception is the running generator's own to put back: a
    # first use inside one leaves the caller's out of the generator's state.
    def generator():
        obj.value  # this greenlet's first use
        yield
        yield sys.exc_info()[1]

    def probe():
        gen = generator()
        try:
            raise LookupError("handled by the caller only")
        except LookupError:
            next(gen)
        return next(gen)

    assert greenlet.greenlet(probe).switch() is None


TIMED_ROWS = [
    "request", "read_hit", "read_hit_sub", "assign", "assign_sub", "delete", "dict",
    "read_miss", "read_miss_sub", "getattr_default", "getattr_default_sub",
    "class_default", "method", "property", "slot", "getattr_fallback",
    "switch_read_1", "switch_read_100", "switch_read_10k", "switch_read_100k",
    "first_use", "first_use_2", "first_use_sub", "first_use_init",
    "create", "create_sub", "create_sub50",
    "greenlet_death_1", "greenlet_death_10", "local_death", "copy", "import",
]

# The rows that run the floor local beside tarnix, and every row's targets:
# (reference, largest ratio tarnix / reference).
FLOOR_ROWS = ["request", "switch_read_1", "switch_read_100", "switch_read_10k", "switch_read_100k", "first_use",
              "first_use_2", "first_use_init", "create", "greenlet_death_1", "greenlet_death_10", "local_death"]
TARGETS = {
    "request": [("hand-written dict per greenlet", 1.0), ("ContextVar holding an object", 1.8)],
    "read_hit": [("threading.local", 0.8)], "assign": [("threading.local", 0.8)],
    "read_hit_sub": [("threading.local subclass", 0.8)], "assign_sub": [("threading.local subclass", 0.8)],
    "switch_read_1": [("ContextVar.get", 1.3)], "switch_read_100": [("ContextVar.get", 1.3)],
    "switch_read_10k": [("ContextVar.get", 1.5)], "switch_read_100k": [("ContextVar.get", 1.5)],
    "first_use": [("ContextVar.set", 2.0)], "first_use_2": [("two ContextVar.set", 1.6)],
    "first_use_init": [("ContextVar.set", 3.0)], "create": [("threading.local", 2.0)],
    "greenlet_death_1": [("floor local", 1.15)], "greenlet_death_10": [("floor local", 1.15)],
    "local_death": [("floor local", 1.15)],
}


def test_quick_run_reports_every_row(tmp_path):
    path = tmp_path / "bench.json"
    done = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "run.py"), "--quick", "--json", str(path)],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(path.read_text())
    assert report["python"].startswith(f"{sys.version_info.major}.{sys.version_info.minor}.")
    rows = {row["id"]: row for row in report["rows"]}
    assert list(rows) == TIMED_ROWS + ["memory", "burst_memory", "burst_memory_locals"]
    assert [r for r in TIMED_ROWS if rows[r]["floor"]] == FLOOR_ROWS

    for row_id in TIMED_ROWS:
        variants = rows[row_id]["variants"]
        assert variants[0]["role"] == "tarnix", row_id
        assert any(v["role"] in ("reference", "floor") for v in variants), row_id
        for v in variants:
            assert len(v["samples_s"]) == report["rounds"], (row_id, v["name"])
            assert 0 < v["min_s"] <= v["median_s"], (row_id, v["name"])
            if "net_min_s" in v:
                # Both figures come from the same net samples.
                assert v["net_min_s"] <= v["net_median_s"], (row_id, v["name"])
                assert (v["net_min_s"], v["net_median_s"]) == (min(v["net_samples_s"]), median(v["net_samples_s"]))
            if v["role"] in ("reference", "floor"):
                assert "ratio_median" in v, (row_id, v["name"])
            if rows[row_id]["floor"] and v["role"] in ("reference", "floor") and v["name"] != "floor local":
                assert "floor_ratio_median" in v, (row_id, v["name"])
        # Each row names its title in the printed table.
        assert rows[row_id]["title"] in done.stdout
        targets = rows[row_id]["targets"]
        if row_id in TARGETS:
            assert [(t["reference"], t["max_ratio"]) for t in targets] == TARGETS[row_id], row_id
        for t in targets:
            assert t["met"] is (None if t["ratio"] is None else t["ratio"] <= t["max_ratio"]), (row_id, t)
            # A target against another variant says how close tarnix is to the floor.
            assert ("within_floor" in t) is (bool(rows[row_id]["floor"]) and not t["against_floor"]), (row_id, t)
    # A net cost below the resolution is said to be so, never printed as a negative time.
    assert not re.search(r"-\d+(\.\d+)? (ns|us)", done.stdout), done.stdout
    assert "target: tarnix <= 1.15 x floor local (directly" in done.stdout

    # The request workload shows its whole run beside the net figures.
    assert "whole run, baseline included:" in done.stdout
    assert all("raw_ratio_min" in v for v in rows["request"]["variants"] if v["role"] in ("reference", "floor"))

    # After a burst, the greenlets' entries are gone; the tables' size is what is judged.
    for row_id in ("burst_memory", "burst_memory_locals"):
        params = rows[row_id]["params"]
        for v in rows[row_id]["variants"]:
            assert v["peak_entries"] == params["locals"] * (params["greenlets"] + 1), (row_id, v)
            assert v["after_entries"] == v["before_entries"] == params["locals"], (row_id, v)
            assert v["ratio"] == v["after_bytes"] / v["before_bytes"] > 0, (row_id, v)
            assert 0 <= v["tables_over_limit"] <= params["locals"], (row_id, v)
    assert rows["burst_memory_locals"]["params"]["locals"] > 1

    memory = rows["memory"]["variants"]
    assert [v["role"] for v in memory][0] == "tarnix"
    for v in memory:
        assert v["bytes_median"] > 0, v["name"]


@pytest.mark.skipif(shutil.which("valgrind") is None,
                    reason="valgrind is not installed (Debian: apt-get install valgrind)")
@pytest.mark.skipif(os.environ.get("TARNIX_SANITIZE") == "1",
                    reason="valgrind cannot run a sanitizer build, whose runtime must come first")
def test_quick_instruction_count_reports_every_counted_variant(tmp_path):
    path = tmp_path / "icount.json"
    done = subprocess.run(
        [sys.executable, os.path.join(ROOT, "bench", "icount.py"), "--quick", "--json", str(path)],
        capture_output=True, text=True, timeout=600,
    )
    if done.returncode == CANNOT_COUNT:
        # Debian's own interpreters are stripped of the symbol that marks a batch.
        pytest.skip(done.stderr.strip())
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(path.read_text())
    rows = {row["id"]: row for row in report["rows"]}
    # Every row the timing run has, but those that callgrind cannot count in
    # reasonable time (the largest switch row) or that start processes.
    assert list(rows) == [r for r in TIMED_ROWS if r not in ("switch_read_100k", "import")]
    for row_id, row in rows.items():
        for v in row["variants"]:
            assert v["instructions"] > 0 and "allocator_instructions" in v, (row_id, v["name"])
    # The parent says what it has done while the children run.
    assert "counted read_hit" in done.stderr
    # The rows with the floor local show it against every other variant, and judge their targets.
    assert [r for r in rows if rows[r]["floor"]] == [r for r in FLOOR_ROWS if r in rows]
    for row_id in set(rows) & set(TARGETS):
        assert [(t["reference"], t["max_ratio"]) for t in rows[row_id]["targets"]] == TARGETS[row_id], row_id
    for v in rows["first_use"]["variants"][1:]:
        assert ("floor_ratio" in v) is (v["role"] != "baseline" and v["name"] != "floor local"), v
    assert "target: tarnix <= 1.15 x floor local" in done.stdout
