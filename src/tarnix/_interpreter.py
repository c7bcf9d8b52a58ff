"""Refuses, with the reason, an interpreter that the compiled core cannot serve.

CPython looks for an extension module only under its own file-name tag
(``_local.cpython-312-x86_64-linux-gnu.so`` for 3.12, say), so a core
built for another version is simply not found and the import reports a
missing module. These checks run first and say why instead.

They run on every ``import tarnix``, so the ordinary path uses only what
every interpreter has loaded before it runs any code (``sys``, ``os``,
``_imp``); what the error messages need is looked up when there is one.
"""

import _imp
import os
import sys

_CORE = "_local"


def check(folder):
    """Raise ImportError when this interpreter cannot load the package's core."""
    # requires-python keeps pip from installing the package on older
    # interpreters, not a copy of it from being imported: they are told why.
    if sys.version_info < (3, 9):  # noqa: UP036
        raise ImportError("tarnix needs CPython 3.9 or later; this is CPython %d.%d" % sys.version_info[:2])
    try:
        names = os.listdir(folder)
    except OSError:
        return  # nothing to look at: the ordinary import error says what is wrong
    cores = sorted(n for n in names if n.startswith(_CORE + ".") and n.endswith((".so", ".pyd")))
    if not cores:
        return  # nothing built here: the ordinary import error says so
    suffixes = _imp.extension_suffixes()
    if not any(name[len(_CORE):] in suffixes for name in cores):
        raise ImportError(
            "tarnix._local in %s was built for another interpreter (%s), not for CPython %d.%d "
            "(which loads %s): install tarnix with this interpreter"
            % ((folder, ", ".join(cores)) + sys.version_info[:2] + (" or ".join(_CORE + s for s in suffixes),))
        )
