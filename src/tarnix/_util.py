"""Small helpers shared by the package's modules."""


def import_c_accel(globs: dict, name: str) -> None:
    """Hook called by a compiled module at the end of its import.

    It receives the module's globals and its dotted name. The compiled core
    is the only implementation, so there is no pure-Python fallback to swap
    out and nothing else to do; the arguments are still checked so that a
    wrong call does not pass unnoticed.
    """
    if not isinstance(globs, dict):
        raise TypeError("import_c_accel() expects a module dictionary, got %s" % type(globs).__name__)
    if not isinstance(name, str):
        raise TypeError("import_c_accel() expects a dotted module name, got %s" % type(name).__name__)
