"""A greenlet that tells interested parties when its run is over."""

import _thread
import weakref
from typing import Any, Callable, Optional

import greenlet as _greenlet


class _ThreadToken:
    """Lives exactly as long as its thread's Python state (see _thread_token)."""

    __slots__ = ("__weakref__",)


_per_thread = _thread._local()


def _thread_token() -> "weakref.ref[_ThreadToken]":
    # A weak reference to the calling thread's token. A thread's values in a
    # thread-local object are freed when its Python state is cleared, before
    # join() returns; greenlet learns of the thread's end only later.
    try:
        return _per_thread.token
    except AttributeError:
        token = _ThreadToken()
        _per_thread.keep = token
        _per_thread.token = weakref.ref(token)
        return _per_thread.token


def _run_linked(*args: Any, **kwargs: Any) -> Any:
    # The run of every Greenlet. It is a plain function, not a method, and it
    # finds its greenlet through getcurrent(): a suspended greenlet's own
    # frames are invisible to the collector, so a frame holding the greenlet
    # (a bound ``run``, a ``self`` local) would keep a dropped one alive for
    # ever instead of letting greenlet throw GreenletExit into it.
    _greenlet.getcurrent()._thread = _thread_token()
    target = _greenlet.getcurrent()._target
    try:
        if target is None:
            return None
        return target(*args, **kwargs)
    finally:
        del target
        _greenlet.getcurrent()._notify_links()


def _can_still_end(glet: "Greenlet") -> bool:
    """Whether greenlet may yet run ``glet`` to the end of its run.

    Not once it is dead or if it never started; nor while it is suspended in
    a thread that has ended, which greenlet can no longer switch into (some
    greenlet versions then report the greenlet as dead, others as active).
    """
    if not _greenlet.greenlet.__bool__(glet):
        return False
    thread = glet.__dict__.get("_thread")
    if thread is not None and thread() is None:
        return False
    # The thread's main greenlet, the root of its parents, is dead once
    # greenlet has seen the thread end.
    root = glet
    while root.parent is not None:
        root = root.parent
    return not root.dead


def _call_links(links: "list[Callable[[Any], Any]]", glet: "Optional[Greenlet]") -> None:
    # Taken one at a time from the live list: a callback may link others
    # (reading a local whose entry an earlier link removed links a new
    # entry's release) or unlink later ones. A failing callback does not keep
    # the rest from running; the first error is raised at the end.
    error: Optional[BaseException] = None
    while links:
        callback = links.pop(0)
        try:
            callback(glet)
        except BaseException as exc:  # re-raised once all links ran
            if error is None:
                error = exc
    if error is not None:
        try:
            raise error
        finally:
            error = None


# The links of every Greenlet that is alive, under a weak reference to it:
# when it is freed with links that never ran (nothing ended its run and its
# own __del__ did not call them), the reference's callback calls them. It
# does not depend on the instance or its class, so no subclass can turn it
# off, and the collector calls it for a greenlet freed in a cycle too.
_unended_links: "dict[weakref.ref[Greenlet], list[Callable[[Any], Any]]]" = {}


def _greenlet_freed(
    ref: "weakref.ref[Greenlet]",
    unended: "dict[weakref.ref[Greenlet], list[Callable[[Any], Any]]]" = _unended_links,
    call_links: Callable[[Any, Any], None] = _call_links,
) -> None:
    # What it uses is bound here: at exit, the module's globals may be
    # cleared before the last Greenlet is freed.
    links = unended.pop(ref, None)
    if links:
        call_links(links, None)


class Greenlet(_greenlet.greenlet):
    """A :class:`greenlet.greenlet` offering ``rawlink`` and ``unlink``.

    When the run ends, normally, by an exception, or because the greenlet was
    dropped while suspended (greenlet then throws GreenletExit into it), every
    linked callback is called once with the greenlet, in the order in which
    it was linked; that includes callbacks linked while the links run.

    A greenlet whose run never gets to its end (it never started, or its
    thread ended while it was suspended) calls them when it is freed: with the
    greenlet from ``__del__``, or, where that did not call them, with None
    once the greenlet is gone. So every callback is called once, whatever
    happens to the greenlet.

    A subclass may override ``__del__`` without calling this class's, and
    ``rawlink`` and ``unlink`` if it calls this class's. It must call this
    class's ``__init__``, which sets the links up, and give it the greenlet's
    function as ``run``: a ``run`` method of its own would replace the run
    that calls the links at its end, leaving them to be called, with None,
    only once the greenlet is freed.
    """

    def __init__(self, run: Optional[Callable[..., Any]] = None, parent: Optional[_greenlet.greenlet] = None) -> None:
        if parent is None:
            super().__init__(_run_linked)
        else:
            super().__init__(_run_linked, parent)
        self._target = run
        self._links: list[Callable[[Any], Any]] = []
        _unended_links[weakref.ref(self, _greenlet_freed)] = self._links

    def rawlink(self, callback: Callable[[Any], Any]) -> None:
        """Call *callback* with this greenlet when its run ends (with None if
        the greenlet is freed first)."""
        if not callable(callback):
            raise TypeError("Expected callable: %r" % (callback,))
        self._links.append(callback)

    def unlink(self, callback: Callable[[Any], Any]) -> None:
        """Withdraw one registration of *callback*; unknown ones are ignored."""
        try:
            self._links.remove(callback)
        except ValueError:
            pass

    def __del__(self) -> None:
        # The links run when the run ends. A greenlet that never started has
        # no run to end, and one whose thread ended while it was suspended
        # cannot be killed, so its run never gets to its end: for these the
        # links run now, on whichever thread frees it. A suspended greenlet
        # of a live thread is left alone: greenlet kills it after this, and
        # its run's end calls them.
        if getattr(self, "_links", None) and not _can_still_end(self):
            self._notify_links()

    def _notify_links(self) -> None:
        _call_links(self._links, self)
