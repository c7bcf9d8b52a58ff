"""A greenlet that tells interested parties when its run is over."""

from typing import Any, Callable, List, Optional

import greenlet as _greenlet


class Greenlet(_greenlet.greenlet):
    """A :class:`greenlet.greenlet` offering ``rawlink`` and ``unlink``.

    When the run ends, normally or by an exception, every linked callback is
    called once with the greenlet, in the order in which it was linked.
    """

    def __init__(self, run: Optional[Callable[..., Any]] = None, parent: Optional[_greenlet.greenlet] = None) -> None:
        # ``run`` is kept aside rather than handed to greenlet, so that the
        # class's own ``run`` below always wraps it.
        if parent is None:
            super().__init__()
        else:
            super().__init__(parent=parent)
        self._target = run
        self._links: List[Callable[["Greenlet"], Any]] = []

    def rawlink(self, callback: Callable[["Greenlet"], Any]) -> None:
        """Call *callback* with this greenlet when its run ends."""
        if not callable(callback):
            raise TypeError("Expected callable: %r" % (callback,))
        self._links.append(callback)

    def unlink(self, callback: Callable[["Greenlet"], Any]) -> None:
        """Withdraw one registration of *callback*; unknown ones are ignored."""
        try:
            self._links.remove(callback)
        except ValueError:
            pass

    def _run(self, *args: Any, **kwargs: Any) -> Any:
        if self._target is None:
            return None
        return self._target(*args, **kwargs)

    def run(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return self._run(*args, **kwargs)
        finally:
            self._notify_links()

    def _notify_links(self) -> None:
        # Take the list first: a callback may link or unlink others.
        links, self._links = self._links, []
        for callback in links:
            callback(self)
