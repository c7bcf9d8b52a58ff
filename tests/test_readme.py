"""The README's examples run as written, in order, as a new user would paste them, and its
speed tables are those that the committed benchmark results give."""

import importlib.util
import os
import re

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "README.md")


def python_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)


def test_readme_has_examples():
    assert len(python_blocks()) >= 4


def test_readme_examples_run_in_order(capsys):
    namespace = {"__name__": "__readme__"}
    for number, block in enumerate(python_blocks(), 1):
        try:
            exec(compile(block, f"README.md block {number}", "exec"), namespace)
        except Exception as exc:
            pytest.fail(f"README block {number} fails: {exc!r}\n{block}")
    # The listing example prints the objects the main greenlet holds values for.
    assert "Settings" in capsys.readouterr().out


def load_tables():
    """bench/tables.py, which makes the README's speed tables from the counts in bench/published/."""
    path = os.path.join(os.path.dirname(__file__), "..", "bench", "tables.py")
    spec = importlib.util.spec_from_file_location("bench_tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_readme_speed_tables_are_made_from_the_published_counts():
    tables = load_tables()
    with open(README, encoding="utf-8") as f:
        text = f.read()
    made = tables.rewrite(text, tables.load())
    assert made == text, "the README's speed tables differ from bench/published/: run make bench-tables"


def test_speed_tables_check_finds_a_figure_typed_by_hand():
    # A figure edited in the README, and a table whose markers were lost, must
    # both be told apart from what the counts give.
    tables = load_tables()
    results = tables.load()
    with open(README, encoding="utf-8") as f:
        text = f.read()
    first = tables.BLOCK.search(text)
    body = first.group(3)
    figure = re.search(r"\d\.\d\d", body).group()
    edited = text.replace(body, body.replace(figure, "9.99", 1), 1)
    assert edited != text
    assert tables.rewrite(edited, results) == tables.rewrite(text, results)
    with pytest.raises(ValueError, match="must hold each of the tables"):
        tables.rewrite(text.replace(first.group(1), "", 1), results)
