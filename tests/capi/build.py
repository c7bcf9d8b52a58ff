"""Builds the test-only client of the C-level interface under lib/ here.

It is compiled like a sibling module of the package would be, outside the
package's source tree: against the headers that the installed package ships
(tarnix.get_include()) and greenlet's, and it is never installed.
"""

import glob
import os
import runpy
import sys
import sysconfig

import greenlet
from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__":
    import tarnix

    include = tarnix.get_include()
    os.chdir(HERE)
    # The sanitizer build goes to a folder of its own: it can only be loaded
    # into an interpreter that has the sanitizer runtimes preloaded.
    variant = "asan" if os.environ.get("TARNIX_SANITIZE") == "1" else "release"
    # Compiled exactly as the module is: the flags come from the module's own
    # build description.
    build = runpy.run_path(os.path.join(HERE, "..", "..", "setup.py"), run_name="tarnix_build_flags")
    compile_args, link_args = build["extension_flags"](build["SANITIZE"], build["STRICT"])
    # Objects of each CPython version are kept apart; the built modules carry
    # the version in their file names and share lib/.
    temp = os.path.join("build", variant + "-" + sysconfig.get_config_var("SOABI"))
    setup(
        name="capi_client",
        script_args=[
            "-q", "build_ext",
            "--build-lib", os.path.join("lib", variant),
            "--build-temp", temp,
        ],
        ext_modules=[
            Extension(
                "capi_client",
                sources=["capi_client.cpp"],
                # These files too: a change of flags must rebuild the objects.
                depends=glob.glob(os.path.join(include, "*.hpp"))
                + glob.glob(os.path.join(include, "runtime", "**", "*.hpp"), recursive=True)
                + [os.path.abspath(__file__), os.path.join(HERE, "..", "..", "setup.py")],
                include_dirs=[include, os.path.dirname(greenlet.__file__)],
                language="c++",
                extra_compile_args=compile_args,
                extra_link_args=link_args,
            )
        ],
    )
    sys.exit(0)
