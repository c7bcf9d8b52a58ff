"""Builds the benchmarks' floor module, _floor, under lib/ here.

_floor keeps greenlet-local attributes in the same objects as tarnix._local,
by the steps the data model forces, so that the benchmarks can show what the
module spends beyond them. It is built of the module's own records and
runtime pieces, compiled exactly as the module is (the flags come from the
module's own build description), and is never installed.
setuptools rebuilds it only when a source, this file or setup.py is newer
than the built module, so running this again costs little.
"""

import glob
import os
import runpy
import sys
import sysconfig

import greenlet
from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUNTIME = os.path.join(ROOT, "src", "tarnix", "runtime")


def lib_dir(variant=None):
    """Where the built module goes: one folder per variant, shared by all versions."""
    variant = variant or ("asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release")
    return os.path.join(HERE, "lib", variant)


if __name__ == "__main__":
    os.chdir(HERE)
    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    build = runpy.run_path(os.path.join(ROOT, "setup.py"), run_name="tarnix_build_flags")
    compile_args, link_args = build["extension_flags"](build["SANITIZE"], build["STRICT"])
    setup(
        name="tarnix_floor",
        script_args=[
            "-q", "build_ext",
            "--build-lib", lib_dir(variant),
            "--build-temp", os.path.join("build", variant + "-" + sysconfig.get_config_var("SOABI")),
        ],
        ext_modules=[
            Extension(
                "_floor",
                # The module's own runtime pieces that are not header-only.
                sources=["floor.cpp",
                         *(os.path.join(RUNTIME, f) for f in ("args.cpp", "support.cpp", "traceback.cpp"))],
                # These too: a change of flags or of a piece must rebuild the module.
                depends=[os.path.abspath(__file__), os.path.join(ROOT, "setup.py"),
                         os.path.join(ROOT, "src", "tarnix", "_local.hpp"),
                         *glob.glob(os.path.join(RUNTIME, "**", "*.hpp"), recursive=True)],
                # The module's own records, greenlet binding and runtime pieces are used as they are.
                include_dirs=[os.path.dirname(greenlet.__file__), os.path.join(ROOT, "src", "tarnix")],
                language="c++",
                extra_compile_args=compile_args,
                extra_link_args=link_args,
            )
        ],
    )
    sys.exit(0)
