"""A small typed client of tarnix: a type checker must accept all of it."""

import copy
from typing import Any

import greenlet

import tarnix
from tarnix import all_local_dicts_for_greenlet as public_listing
from tarnix import local as public_local
from tarnix._local import all_local_dicts_for_greenlet, local

request = local()
request.user = "alice"  # any attribute, of any type
user: Any = request.user
del request.user
values: dict[str, Any] = request.__dict__
same: local = copy.copy(request)


class Settings(local):
    retries = 3

    def __init__(self, timeout: float, *, name: str = "") -> None:
        self.timeout = timeout
        self.name = name

    @property
    def summary(self) -> str:
        return f"{self.name}: timeout={self.timeout} retries={self.retries}"


settings = Settings(5, name="db")
retries: int = settings.retries
summary: str = settings.summary
twin: Settings = settings.__copy__()
also_twin: Settings = copy.copy(settings)

listing: list[tuple[tuple[type[local], int], dict[str, Any]]] = all_local_dicts_for_greenlet(greenlet.getcurrent())
for (cls, ident), held in all_local_dicts_for_greenlet(greenlet.getcurrent()):
    print(cls.__name__, hex(ident), sorted(held))

# The package's public names are the core's, typed alike.
public: local = public_local()
version: str = tarnix.__version__
include: str = tarnix.get_include()
held_now = public_listing(greenlet.getcurrent())
