"""Runs clang-tidy over the C++ sources, as `make lint` does: clang_tidy.py CLANG_TIDY [FILE ...].

The interpreter that runs this script supplies the headers: its own CPython's
and the greenlet installed beside it (make lint uses CPython 3.9's
environment, the reference version). Each file is compiled with the module's
own flags, taken from setup.py as the test-only client and the floor take
them, and the include folder its build gives it: src/tarnix, where the
module's, the test client's and the floor's own headers are found. The
compile commands are written to build/clang-tidy/, where an editor's clangd
can read them too. Checks and their exclusions are in
.clang-tidy; any finding fails the run.
"""

import concurrent.futures
import json
import os
import runpy
import subprocess
import sys
import sysconfig

import greenlet

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "clang-tidy")
PACKAGE = os.path.join(ROOT, "src", "tarnix")


def includes(path):
    """The include folders of one source file, as its own build gives them."""
    own = [PACKAGE]
    # CPython's and greenlet's headers are system headers: their findings are not ours.
    system = [sysconfig.get_paths()["include"], os.path.dirname(greenlet.__file__)]
    return [f"-I{d}" for d in own] + [f"-isystem{d}" for d in system]


def main(argv):
    clang_tidy, files = argv[0], [os.path.abspath(f) for f in argv[1:]]
    build = runpy.run_path(os.path.join(ROOT, "setup.py"), run_name="tarnix_build_flags")
    compile_args, _ = build["extension_flags"](False, False)
    commands = [{"directory": ROOT, "file": f,
                 "arguments": ["c++", *compile_args, *includes(f), "-c", f, "-o", "/dev/null"]} for f in files]
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "compile_commands.json"), "w") as f:
        json.dump(commands, f, indent=1)

    def run(path):
        done = subprocess.run([clang_tidy, "-p", OUT, "--quiet", "--warnings-as-errors=*", path],
                              capture_output=True, text=True)
        return path, done.returncode, done.stdout + done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        for path, status, output in pool.map(run, files):
            # clang-tidy counts the warnings it suppressed in other files even
            # with --quiet; only its findings are worth printing.
            lines = [line for line in output.splitlines() if "warnings generated" not in line]
            if status != 0 or lines:
                failed += 1
                print("\n".join(lines) or f"{path}: clang-tidy exited with {status}")
    name = os.path.basename(clang_tidy)
    if failed:
        print(f"error: {name} found problems in {failed} of {len(files)} files", file=sys.stderr)
        return 1
    print(f"{name}: {len(files)} files clean, with CPython {sysconfig.get_python_version()}'s headers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
