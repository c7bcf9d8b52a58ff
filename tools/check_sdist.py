"""Checks that an sdist is complete: for each given CPython, its wheel builds
from the sdist alone, carries what it must (and no C++ sources), installs,
and the tests shipped in the sdist pass against it.

    python tools/check_sdist.py dist/sdist/tarnix-0.1.0.tar.gz /path/to/python3.12 ...

Each interpreter works in a temporary folder of its own, all of them at once.
"""

import concurrent.futures
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

# What every wheel must carry besides the compiled core.
REQUIRED = {
    "tarnix/__init__.py",
    "tarnix/_local.pyi",
    "tarnix/py.typed",
    "tarnix/_local.hpp",
    "tarnix/runtime/capi.hpp",
    "tarnix/runtime/ref.hpp",
    "tarnix/runtime/traceback.hpp",
}


def run(command, cwd, log):
    log.append("$ " + " ".join(command))
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    log.append(done.stdout + done.stderr)
    if done.returncode != 0:
        raise RuntimeError("failed: " + " ".join(command))
    return done.stdout


def check_wheel(path):
    names = set(zipfile.ZipFile(path).namelist())
    missing = REQUIRED - names
    if missing:
        raise RuntimeError("wheel lacks " + ", ".join(sorted(missing)))
    if not any(n.startswith("tarnix/_local.") and n.endswith(".so") for n in names):
        raise RuntimeError("wheel lacks the compiled core")
    sources = sorted(n for n in names if n.endswith((".cpp", ".c")))
    if sources:
        raise RuntimeError("wheel carries sources: " + ", ".join(sources))


def check_one(sdist, python):
    log = []
    with tempfile.TemporaryDirectory(prefix="tarnix-sdist-") as work:
        try:
            with tarfile.open(sdist) as archive:
                # The safe extraction filter, where this Python has one.
                if hasattr(tarfile, "data_filter"):
                    archive.extractall(work, filter="data")
                else:
                    archive.extractall(work)
            (unpacked,) = [os.path.join(work, n) for n in os.listdir(work)]
            venv = os.path.join(work, "venv")
            run([python, "-m", "venv", venv], work, log)
            pip = [os.path.join(venv, "bin", "python"), "-m", "pip", "--disable-pip-version-check", "-q"]
            # The wheel is built from the sdist alone, in an isolated build.
            run(pip + ["wheel", "--no-deps", "--wheel-dir", os.path.join(work, "wheel"), sdist], work, log)
            (wheel,) = [os.path.join(work, "wheel", n) for n in os.listdir(os.path.join(work, "wheel"))]
            check_wheel(wheel)
            run(pip + ["install", wheel, "-r", os.path.join(unpacked, "requirements-dev.txt")], work, log)
            # Tests run from the unpacked sdist against the installed wheel.
            venv_python = os.path.join(venv, "bin", "python")
            run([venv_python, "tests/capi/build.py"], unpacked, log)
            summary = run([venv_python, "-m", "pytest", "-q", "-p", "no:cacheprovider"], unpacked, log)
            return True, os.path.basename(wheel) + ": " + summary.strip().splitlines()[-1]
        except Exception as error:  # reported with the log below
            return False, "%s\n%s" % (error, "\n".join(log))


def main():
    sdist, pythons = os.path.abspath(sys.argv[1]), sys.argv[2:]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(pythons)) as pool:
        results = list(pool.map(lambda python: check_one(sdist, python), pythons))
    for python, (ok, report) in zip(pythons, results):
        print("%s %s: %s" % ("ok  " if ok else "FAIL", python, report))
    sys.exit(0 if all(ok for ok, _ in results) else 1)


if __name__ == "__main__":
    main()
