"""Facts about the running interpreter that the package branches on."""

import platform
import sys

PYPY: bool = platform.python_implementation() == "PyPy"
PY2: bool = sys.version_info[0] == 2
