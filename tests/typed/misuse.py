"""Calls that fail at run time: a type checker must refuse each marked line.

Each marked line ends in ``# E: CODE``, the error code that mypy gives it.
"""

import greenlet

import tarnix
from tarnix._local import all_local_dicts_for_greenlet, local


class Plain(local):
    pass


class WithInit(local):
    def __init__(self, a: int) -> None:
        self.a = a


local(1)  # E: call-arg
local(x=1)  # E: call-arg
Plain(1)  # E: call-arg
WithInit()  # E: call-arg
WithInit("a")  # E: arg-type
all_local_dicts_for_greenlet(None)  # E: arg-type
all_local_dicts_for_greenlet(1)  # E: arg-type
all_local_dicts_for_greenlet(greenlet.getcurrent(), 0)  # E: call-arg
number: int = local()  # E: assignment
tarnix.local(1)  # E: call-arg
tarnix.all_local_dicts_for_greenlet(None)  # E: arg-type
tarnix.nonexistent  # E: attr-defined
tarnix.__version__ + 1  # E: operator
