"""Every lifecycle, repeated, leaves allocated blocks and reference counts flat.

``make test-leaks`` repeats the same lifecycles 100,000 times each in a fresh
interpreter.
"""

import pytest

from conftest import assert_flat
from lifecycles import LIFECYCLES, REPEAT_SCALE

FAULTS = {
    3: "fault 3: a greenlet dropped while suspended inside a lazily run __init__ is never freed",
}


def cases():
    for name, (make, fault) in LIFECYCLES.items():
        marks = [pytest.mark.xfail(strict=True, raises=AssertionError, reason=FAULTS[fault])] if fault else []
        yield pytest.param(name, make, id=name.replace(" ", "-"), marks=marks)


@pytest.mark.parametrize("name, make", cases())
def test_lifecycle_leaves_nothing_behind(name, make):
    step, watched = make()
    assert_flat(step, watched, repeat=max(20, int(200 * REPEAT_SCALE.get(name, 1))))
