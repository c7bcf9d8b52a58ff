"""The package's Python helpers that the compiled module relies on."""

import greenlet
import pytest

import tarnix._compat
import tarnix._util
from tarnix.greenlet import Greenlet


class Boom(Exception):
    pass


def finish(glet, fail):
    """Switch into ``glet`` until its run ends, normally or by ``Boom``."""
    if fail:
        with pytest.raises(Boom):
            glet.switch()
    else:
        assert glet.switch() == "result"
    assert glet.dead


def make_run(fail):
    def run():
        if fail:
            raise Boom
        return "result"

    return run


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
def test_links_called_once_in_order_with_the_greenlet(fail):
    calls = []
    glet = Greenlet(make_run(fail))
    for tag in ("first", "second", "third"):
        glet.rawlink(lambda g, tag=tag: calls.append((tag, g)))
    assert calls == []
    finish(glet, fail)
    assert calls == [("first", glet), ("second", glet), ("third", glet)]


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
def test_unlink_withdraws_one_registration(fail):
    calls = []
    a, b = (lambda g: calls.append("a")), (lambda g: calls.append("b"))
    glet = Greenlet(make_run(fail))
    for callback in (a, b, a):
        glet.rawlink(callback)
    glet.unlink(a)
    glet.unlink(lambda g: None)  # never linked: ignored
    finish(glet, fail)
    assert calls == ["b", "a"]


@pytest.mark.parametrize("fail", [False, True], ids=["returns", "raises"])
def test_links_added_while_links_run_are_called_too(fail):
    calls = []
    glet = Greenlet(make_run(fail))
    late = lambda g: calls.append("late")  # noqa: E731
    withdrawn = lambda g: calls.append("withdrawn")  # noqa: E731

    def first(g):
        calls.append("first")
        g.rawlink(late)
        g.unlink(withdrawn)

    for callback in (first, lambda g: calls.append("second"), withdrawn):
        glet.rawlink(callback)
    finish(glet, fail)
    assert calls == ["first", "second", "late"]
    assert glet._links == []


def test_a_failing_link_does_not_stop_the_others():
    calls = []
    glet = Greenlet(make_run(False))

    def failing(g):
        calls.append("failing")
        raise Boom

    for callback in (failing, lambda g: calls.append("after")):
        glet.rawlink(callback)
    with pytest.raises(Boom):
        glet.switch()
    assert calls == ["failing", "after"]


def test_links_see_the_run_over_and_arguments_pass_through():
    seen = []
    glet = Greenlet(lambda *args, **kwargs: (args, kwargs))
    glet.rawlink(lambda g: seen.append(g is glet))
    assert glet.switch(1, x=2) == ((1,), {"x": 2})
    assert seen == [True]


def test_greenlet_without_run_ends_and_notifies():
    calls = []
    glet = Greenlet()
    glet.rawlink(calls.append)
    assert glet.switch() is None
    assert calls == [glet]


def test_greenlet_keeps_parent_and_is_a_greenlet():
    parent = greenlet.getcurrent()
    glet = Greenlet(lambda: None, parent=parent)
    assert isinstance(glet, greenlet.greenlet)
    assert glet.parent is parent


def test_rawlink_refuses_non_callable():
    with pytest.raises(TypeError):
        Greenlet().rawlink(42)


def test_import_c_accel_accepts_dict_and_name():
    assert tarnix._util.import_c_accel({}, "tarnix._local") is None


@pytest.mark.parametrize("globs, name", [
    (None, "tarnix._local"),
    ([], "tarnix._local"),
    ({}, None),
    ({}, b"tarnix._local"),
])
def test_import_c_accel_refuses_other_types(globs, name):
    with pytest.raises(TypeError):
        tarnix._util.import_c_accel(globs, name)


def test_compat_flags_on_cpython_3():
    assert tarnix._compat.PYPY is False
    assert tarnix._compat.PY2 is False
