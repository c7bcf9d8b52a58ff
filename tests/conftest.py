"""Shared fixtures: running code in a new greenlet, thread or interpreter."""

import subprocess
import sys
import textwrap
import threading
import traceback

import greenlet
import pytest


def run_in_greenlet(func, *args, **kwargs):
    """Run ``func`` to completion in a new greenlet and return its result."""
    return greenlet.greenlet(func).switch(*args, **kwargs)


def run_in_thread(func, *args, **kwargs):
    """Run ``func`` in a new thread, wait for it, return its result or raise its error."""
    outcome = {}

    def target():
        try:
            outcome["result"] = func(*args, **kwargs)
        except BaseException as exc:  # handed to the caller
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def run_python(code, *args):
    """Run ``code`` in a fresh interpreter process; return the completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def fresh_python():
    """A runner for code that must see the module's import from the start."""

    def run(code, *args):
        result = run_python(code, *args)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    return run


# Entries that the compiled module adds to a traceback name its sources by
# their path inside the project, which Python-level frames never do.
NATIVE_SOURCES = ("src/tarnix/local.cpp", "src/tarnix/_local.hpp")


def native_entries(exc):
    """The compiled module's traceback entries of ``exc``: (function name, file)."""
    return [
        (entry.name, entry.filename)
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.filename in NATIVE_SOURCES
    ]


@pytest.fixture(scope="session")
def capi_client():
    """The test-only compiled client of the C-level interface, with its imports done."""
    import importlib
    import os

    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    folder = os.path.join(os.path.dirname(__file__), "capi", "lib", variant)
    sys.path.insert(0, folder)
    try:
        client = importlib.import_module("capi_client")
    finally:
        sys.path.remove(folder)
    client.import_all()
    return client
