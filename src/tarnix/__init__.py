"""tarnix: tools for cooperative concurrency built on greenlet.

The compiled core, :mod:`tarnix._local`, provides greenlet-local objects.
"""

__all__: list = []
