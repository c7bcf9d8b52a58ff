"""Runs the README's install from a checkout as a new user would, then its first example.

    python tools/check_install.py /path/to/python3.X

A fresh virtual environment is made in a temporary folder from the given
interpreter; the commands of the README's shell block that follows the
marker ``<!-- make check-install runs this block -->`` run in the project's
root with that environment's ``bin`` first on PATH (so ``python`` and ``pip``
are its own), as ``bash -e``; then the README's first Python example runs
in that environment, from a folder outside the checkout.
"""

import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = "<!-- make check-install runs this block -->"


def blocks(readme):
    marked = re.search(re.escape(MARKER) + r"\s*```sh\n(.*?)^```$", readme, re.S | re.M)
    if not marked:
        sys.exit(f"error: README.md has no shell block after {MARKER}")
    example = re.search(r"^```python\n(.*?)^```$", readme, re.S | re.M)
    return marked[1], example[1]


def main(python):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        install, example = blocks(f.read())
    with tempfile.TemporaryDirectory(prefix="tarnix-install-") as work:
        venv = os.path.join(work, "venv")
        subprocess.run([python, "-m", "venv", venv], check=True)
        env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + os.environ["PATH"], VIRTUAL_ENV=venv)
        # A user's build: not the project's own, which fails on warnings.
        env.pop("TARNIX_STRICT", None)
        print("$ " + install.strip().replace("\n", "\n$ "), flush=True)
        if subprocess.run(["bash", "-e", "-c", install], cwd=ROOT, env=env).returncode != 0:
            sys.exit("error: the README's install from a checkout fails")
        done = subprocess.run([os.path.join(venv, "bin", "python"), "-c", example], cwd=work, env=env)
        if done.returncode != 0:
            sys.exit("error: the README's first example fails after its install")
    print("the README's install from a checkout works, and its first example runs")


if __name__ == "__main__":
    main(sys.argv[1])
