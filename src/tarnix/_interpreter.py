"""Refuses, with the reason, an interpreter that the compiled core cannot serve.

CPython looks for an extension module only under its own file-name tag
(``_local.cpython-312-x86_64-linux-gnu.so`` for 3.12, say), so a core
built for another version is simply not found and the import reports a
missing module. These checks run first and say why instead.
"""

import importlib.machinery
import os
import sys
import sysconfig
from typing import List

_CORE = "_local"


def _is_free_threaded() -> bool:
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def _built_cores(folder: str) -> List[str]:
    """File names of compiled cores in ``folder``, whatever they were built for."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted(n for n in names if n.startswith(_CORE + ".") and n.endswith((".so", ".pyd")))


def check(folder: str) -> None:
    """Raise ImportError when this interpreter cannot load the package's core."""
    running = "CPython %d.%d" % sys.version_info[:2]
    if sys.version_info < (3, 9):
        raise ImportError("tarnix needs CPython 3.9 or later; this is %s" % running)
    if _is_free_threaded():
        raise ImportError(
            "tarnix does not support free-threaded CPython yet (this is %s built with "
            "--disable-gil): its core relies on the interpreter lock; use a standard build" % running
        )
    cores = _built_cores(folder)
    if not cores:
        return  # nothing built here: the ordinary import error says so
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    if not any(name[len(_CORE):] in suffixes for name in cores):
        raise ImportError(
            "tarnix._local in %s was built for another interpreter (%s), not for %s "
            "(which loads %s): install tarnix with this interpreter"
            % (folder, ", ".join(cores), running, " or ".join(_CORE + s for s in suffixes))
        )
