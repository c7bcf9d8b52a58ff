"""tarnix: tools for cooperative concurrency built on greenlet.

``tarnix.local`` is to greenlets what ``threading.local`` is to threads;
``tarnix.all_local_dicts_for_greenlet`` lists what one greenlet holds. Both
come from the compiled core, :mod:`tarnix._local`, which is loaded on their
first use: ``import tarnix`` alone loads nothing of it.
"""

import os

from tarnix import _interpreter

# The one place the version is written: the build reads it from here.
__version__ = "0.1.0"

__all__ = ["all_local_dicts_for_greenlet", "get_include", "local"]

_interpreter.check(os.path.dirname(__file__))

_FROM_CORE = ("all_local_dicts_for_greenlet", "local")

# Type checkers see the core's names imported here (they look for a constant
# of this name; typing is not imported for it); at run time they come from
# __getattr__ on first use, so that importing the package stays cheap.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from tarnix._local import all_local_dicts_for_greenlet, local
else:

    def __getattr__(name):
        if name in _FROM_CORE:
            from tarnix import _local

            value = getattr(_local, name)
            # Later reads find it without this function.
            globals()[name] = value
            return value
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__():
        return sorted(set(globals()) | set(_FROM_CORE))


def get_include() -> str:
    """The folder of the C++ headers of the C-level interface (``_local.hpp``).

    A compiled module that calls ``tarnix._local`` from C++ adds this folder
    and greenlet's package folder (which holds ``greenlet.h``) to its include
    path.
    """
    return os.path.dirname(os.path.abspath(__file__))
