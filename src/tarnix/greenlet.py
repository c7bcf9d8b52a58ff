"""A greenlet that tells interested parties when its run is over."""

from typing import Any, Callable, Optional

import greenlet as _greenlet


def _run_linked(*args: Any, **kwargs: Any) -> Any:
    # The run of every Greenlet. It is a plain function, not a method, and it
    # finds its greenlet through getcurrent(): a suspended greenlet's own
    # frames are invisible to the collector, so a frame holding the greenlet
    # (a bound ``run``, a ``self`` local) would keep a dropped one alive for
    # ever instead of letting greenlet throw GreenletExit into it.
    target = _greenlet.getcurrent()._target
    try:
        if target is None:
            return None
        return target(*args, **kwargs)
    finally:
        del target
        _greenlet.getcurrent()._notify_links()


class Greenlet(_greenlet.greenlet):
    """A :class:`greenlet.greenlet` offering ``rawlink`` and ``unlink``.

    When the run ends, normally, by an exception, or because the greenlet was
    dropped while suspended (greenlet then throws GreenletExit into it), every
    linked callback is called once with the greenlet, in the order in which
    it was linked; that includes callbacks linked while the links run.
    """

    def __init__(self, run: Optional[Callable[..., Any]] = None, parent: Optional[_greenlet.greenlet] = None) -> None:
        if parent is None:
            super().__init__(_run_linked)
        else:
            super().__init__(_run_linked, parent)
        self._target = run
        self._links: list[Callable[[Greenlet], Any]] = []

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

    def _notify_links(self) -> None:
        # Taken one at a time from the live list: a callback may link others
        # (reading a local whose entry an earlier link removed links a new
        # entry's release) or unlink later ones. A failing callback does not
        # keep the rest from running; the first error is raised at the end.
        links = self._links
        error: Optional[BaseException] = None
        while links:
            callback = links.pop(0)
            try:
                callback(self)
            except BaseException as exc:  # re-raised once all links ran
                if error is None:
                    error = exc
        if error is not None:
            try:
                raise error
            finally:
                error = None
