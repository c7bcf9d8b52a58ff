"""Every lifecycle, repeated, leaves allocated blocks and reference counts flat.

``make test-leaks`` repeats the same lifecycles 100,000 times each in a fresh
interpreter.
"""

import pytest

from conftest import assert_flat
from lifecycles import LIFECYCLES, REPEAT_SCALE


@pytest.mark.parametrize(
    "name, make", [pytest.param(name, make, id=name.replace(" ", "-")) for name, make in LIFECYCLES.items()]
)
def test_lifecycle_leaves_nothing_behind(name, make):
    step, watched = make()
    assert_flat(step, watched, repeat=max(20, int(200 * REPEAT_SCALE.get(name, 1))))
