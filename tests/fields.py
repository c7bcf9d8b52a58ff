"""Readers of the module's private fields by name, for the tests.

No field is a Python attribute. The records that the module shares with
other compiled modules (`local` and `_localimpl`, in _local.hpp) are read by
the test-only compiled client straight from their members. The records that
only the module's source declares are read through the collector's
traversal, by the one table below of the fields it visits, in its order. A
change of a record's layout then breaks one reader, not every test that
looks at a field.

Programs run in a child interpreter read fields too (``with_readers``), so
this module imports neither pytest nor the package when it is imported: one
such program must import the package itself, after it has replaced a builtin.
"""

import functools
import gc
import importlib
import os
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

# The seven fields of a local object, in declaration order (which is also the
# order in which its traversal visits them).
LOCAL_FIELDS = (
    "_local__impl",
    "_local_type_get_descriptors",
    "_local_type_set_or_del_descriptors",
    "_local_type_del_descriptors",
    "_local_type_set_descriptors",
    "_local_type_vars",
    "_local_type",
)
# The fields of a registry that hold references, in declaration order.
REGISTRY_FIELDS = ("key", "dicts", "localargs", "localkwargs", "localtypeid")

# The records without a shared declaration: the fields that the collector's
# traversal visits, in its order. `_local_deleted` holds its `key` too, which
# is not visited and so cannot be read here. `_wrefdict` adds no field that
# holds a reference; its traversal is dict's. Declared in a shared header,
# these records could be read by the compiled client as the two above are.
TRAVERSED_FIELDS = {
    "_localimpl_dict_entry": ("wrgreenlet", "localdict"),
    "_greenlet_deleted": ("idt", "wrdicts"),
    "_local_deleted": ("wrthread", "greenlet_deleted"),
}


@functools.cache
def capi_client():
    """The test-only compiled client of the C-level interface, with its imports done.

    Once per process: every import_all() takes the module's types anew and
    keeps the ones it took before."""
    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    folder = os.path.join(HERE, "capi", "lib", variant)
    sys.path.insert(0, folder)
    try:
        client = importlib.import_module("capi_client")
    finally:
        sys.path.remove(folder)
    client.import_all()
    return client


def local_fields(obj):
    """The fields of a local object (of any subclass) by name, read from its record."""
    fields = capi_client().fields(obj)
    assert tuple(fields) == LOCAL_FIELDS, fields
    return fields


def registry_of(obj):
    """The ``_localimpl`` registry that a local object owns."""
    from tarnix import _local

    registry = local_fields(obj)["_local__impl"]
    assert type(registry) is _local._localimpl
    return registry


def registry_parts(registry):
    """The fields of a registry by name: key, dicts, localargs, localkwargs, localtypeid."""
    fields = capi_client().fields(registry)
    assert tuple(fields) == REGISTRY_FIELDS, fields
    return fields


def registry_dicts(obj):
    """The registry's map of greenlet id to entry, for a local object."""
    return registry_parts(registry_of(obj))["dicts"]


def traversed_fields(obj):
    """The fields of an entry or a callback object by name, as its traversal visits them."""
    from tarnix import _local

    kind = type(obj)
    assert getattr(_local, kind.__name__, None) is kind, kind
    names = TRAVERSED_FIELDS[kind.__name__]
    referents = gc.get_referents(obj)
    assert len(referents) == len(names), referents
    return dict(zip(names, referents))


def entry_parts(entry):
    """The two fields of a ``_localimpl_dict_entry``: (wrgreenlet, localdict)."""
    fields = traversed_fields(entry)
    return fields["wrgreenlet"], fields["localdict"]


def with_readers(code):
    """``code``, dedented, for a child interpreter: the readers above come first."""
    readers = "entry_parts, local_fields, registry_dicts, registry_of, registry_parts, traversed_fields"
    return "import sys\nsys.path.append(%r)\nfrom fields import %s\n" % (HERE, readers) + textwrap.dedent(code)
