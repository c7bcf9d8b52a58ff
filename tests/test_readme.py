"""The README's examples run as written, in order, as a new user would paste them."""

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
