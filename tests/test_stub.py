"""The type stub names exactly the module's public surface."""

import ast
import os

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
