# The public surface of tarnix._local, for editors and type checkers.

from typing import Any, TypeVar

import greenlet as _greenlet

_L = TypeVar("_L", bound="local")

__all__: list[str]
__test__: dict[str, Any]
# Capsules of the C-level interface, keyed by export name.
__pyx_capi__: dict[str, Any]

class local:
    """An object whose attributes are greenlet-local."""

    __slots__: tuple[str, ...]
    __pyx_vtable__: Any
    # local() takes no arguments; a subclass that takes some declares its own __init__.
    def __init__(self) -> None: ...
    def __getattribute__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any) -> None: ...
    def __delattr__(self, name: str) -> None: ...
    def __copy__(self: _L) -> _L: ...
    @property
    def __dict__(self) -> dict[str, Any]: ...  # type: ignore[override]

class _localimpl:
    __slots__: tuple[str, ...]
    def __init__(
        self, args: tuple[Any, ...] | None, kwargs: dict[str, Any] | None, local_type: Any, id_local: Any
    ) -> None: ...

class _localimpl_dict_entry:
    __slots__: tuple[str, ...]
    def __init__(self, wrgreenlet: Any, localdict: dict[str, Any] | None) -> None: ...

class _greenlet_deleted:
    __slots__: tuple[str, ...]
    def __init__(self, idt: Any, wrdicts: Any) -> None: ...
    def __call__(self, _unused: Any) -> None: ...

class _local_deleted:
    __slots__: tuple[str, ...]
    def __init__(self, key: str | None, wrthread: Any, greenlet_deleted: _greenlet_deleted | None) -> None: ...
    def __call__(self, _unused: Any) -> None: ...

class _wrefdict(dict[Any, Any]): ...

def getcurrent() -> _greenlet.greenlet: ...
def greenlet_init() -> None: ...
# ((type, id), values) of every local object that the greenlet holds values for.
def all_local_dicts_for_greenlet(
    greenlet: _greenlet.greenlet,
) -> list[tuple[tuple[type[local], int], dict[str, Any]]]: ...
def __new__(cls: type[_L], *args: Any, **kw: Any) -> _L: ...
def import_c_accel(globs: dict[str, Any], name: str) -> None: ...
