"""tarnix: tools for cooperative concurrency built on greenlet.

The compiled core, :mod:`tarnix._local`, provides greenlet-local objects.
"""

import os

from tarnix import _interpreter

__all__: list = []

_interpreter.check(os.path.dirname(__file__))


def get_include() -> str:
    """The folder of the C++ headers of the C-level interface (``_local.hpp``).

    A compiled module that calls ``tarnix._local`` from C++ adds this folder
    and greenlet's package folder (which holds ``greenlet.h``) to its include
    path.
    """
    return os.path.dirname(os.path.abspath(__file__))
