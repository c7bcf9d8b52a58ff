"""The module's surface after import."""

import builtins

import greenlet

import tarnix._local as mod


def test_module_attributes():
    assert mod.__all__ == ["local"]
    assert mod.getcurrent is greenlet.getcurrent
    assert mod.__builtins__ is builtins
    assert mod.__test__ == {}
    for hidden in ("key_prefix", "_marker", "_local_attrs", "ref", "copy", "PYPY", "PY2"):
        assert not hasattr(mod, hidden)
