"""The type stub names exactly the module's public surface."""

import ast
import os
import re
import subprocess
import sys

import pytest

import tarnix
import tarnix._local as mod

# What every extension module has, whatever it defines.
MODULE_BOILERPLATE = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}


def stub_names():
    path = os.path.join(os.path.dirname(tarnix.__file__), "_local.pyi")
    tree = ast.parse(open(path).read())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def test_stub_and_module_agree():
    assert stub_names() == set(vars(mod)) - MODULE_BOILERPLATE


def test_typing_marker_is_installed():
    assert os.path.exists(os.path.join(os.path.dirname(tarnix.__file__), "py.typed"))


TYPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typed")


def expected_errors(path):
    """(line, code) of every line of ``path`` that ends in ``# E: CODE``."""
    with open(path) as f:
        marks = ((number, re.search(r"# E: ([\w-]+)$", line.rstrip())) for number, line in enumerate(f, 1))
        return {(number, mark[1]) for number, mark in marks if mark}


def test_type_checker_accepts_the_typed_client_and_refuses_each_misuse(tmp_path):
    pytest.importorskip("mypy")
    client, misuse = (os.path.join(TYPED, name) for name in ("client.py", "misuse.py"))
    # From an empty folder, so that mypy reads no configuration and finds
    # tarnix where users do: installed, with its stub and py.typed marker.
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), client, misuse],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert not done.stderr, done.stderr
    found = {client: set(), misuse: set()}
    for line in done.stdout.splitlines():
        if ": note: " in line:
            continue
        match = re.match(r"(.*?):(\d+): error: .*\[([\w-]+)\]$", line)
        assert match and match[1] in found, line
        found[match[1]].add((int(match[2]), match[3]))
    assert found[client] == set(), done.stdout
    assert found[misuse] == expected_errors(misuse), done.stdout
