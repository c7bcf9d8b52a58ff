"""The benchmark runs end to end and reports every row it promises.

A smoke test of the instrument only: it runs the tiny profile and checks the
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

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

TIMED_ROWS = [
    "read_hit", "read_hit_sub", "assign", "assign_sub", "delete", "dict",
    "read_miss", "read_miss_sub", "getattr_default", "getattr_default_sub",
    "class_default", "method", "property", "slot", "getattr_fallback",
    "switch_read_1", "switch_read_100", "switch_read_10k", "switch_read_100k",
    "first_use", "first_use_sub", "first_use_init",
    "create", "create_sub", "create_sub50",
    "greenlet_death_1", "greenlet_death_10", "local_death", "copy", "import",
]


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
    assert list(rows) == TIMED_ROWS + ["memory"]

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
        # Each row names its title in the printed table.
        assert rows[row_id]["title"] in done.stdout
    # A net cost below the resolution is said to be so, never printed as a negative time.
    assert not re.search(r"-\d+(\.\d+)? (ns|us)", done.stdout), done.stdout
    assert "target <= R:" in done.stdout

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
    assert done.returncode == 0, done.stdout + done.stderr
    report = json.loads(path.read_text())
    rows = {row["id"]: row for row in report["rows"]}
    # Every row the timing run has, but those that callgrind cannot count in
    # reasonable time (the largest switch row) or that start processes.
    assert list(rows) == [r for r in TIMED_ROWS if r not in ("switch_read_100k", "import")]
    for row_id, row in rows.items():
        for v in row["variants"]:
            assert v["instructions"] > 0, (row_id, v["name"])
    # The parent says what it has done while the children run.
    assert "counted read_hit" in done.stderr
