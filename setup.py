"""Build of the compiled core. Metadata lives in pyproject.toml; this file only
describes the extension, because its include path comes from the installed
greenlet package and its flags from the chosen build variant."""

import glob
import os
import re
import sysconfig

import greenlet
from setuptools import Extension, setup

# The module relies on the interpreter lock and declares no Py_mod_gil.
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    raise SystemExit("tarnix does not support free-threaded CPython yet: build it with a standard CPython")


def long_description():
    """The README without its developers' sections (each between two markers)."""
    with open("README.md", encoding="utf-8") as readme:
        text = readme.read()
    return re.sub(r"<!-- developers -->.*?<!-- /developers -->\n*", "", text, flags=re.S)


# TARNIX_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into a build folder of its own, so that objects of the two variants never mix.
SANITIZE = os.environ.get("TARNIX_SANITIZE") == "1"

# Type objects use designated initializers and leave the other slots zero on
# purpose, which -Wextra would report member by member.
# Hidden visibility: the module's only exported symbol is its PyInit entry,
# which CPython's headers mark for export; everything a sibling may use goes
# through the C-level interface, never through the dynamic linker.
compile_args = [
    "-std=c++20", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-fno-strict-aliasing",
    "-fvisibility=hidden", "-fvisibility-inlines-hidden",
    # No C++ exceptions, so no unwinding cleanups: a daemon thread that wants
    # the GIL back after the interpreter has finalised is ended by CPython
    # with pthread_exit, whose forced unwinding would otherwise run this
    # module's destructors (reference releases) without the GIL. Errors are
    # Python exceptions; nothing here throws.
    "-fno-exceptions",
]
link_args = []
if SANITIZE:
    sanitizers = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
    # No redzones around stack frames: greenlet copies whole stack slices when
    # it switches, and reading those redzones would be reported as an error.
    compile_args += sanitizers + ["--param=asan-stack=0", "-O1", "-g"]
    link_args += sanitizers

runtime_sources = sorted(glob.glob("src/tarnix/runtime/*.cpp"))
# This file is a dependency too: a change of flags must rebuild the objects.
headers = sorted(glob.glob("src/tarnix/*.hpp") + glob.glob("src/tarnix/runtime/*.hpp")) + ["setup.py"]

setup(
    long_description=long_description(),
    long_description_content_type="text/markdown",
    ext_modules=[
        Extension(
            "tarnix._local",
            sources=["src/tarnix/local.cpp", *runtime_sources],
            depends=headers,
            include_dirs=["src/tarnix", os.path.dirname(greenlet.__file__)],
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
    # One build folder per variant and CPython version, so that builds for
    # several versions can run side by side.
    options={"build": {"build_base": "build/%s-%s" % ("asan" if SANITIZE else "release", sysconfig.get_config_var("SOABI"))}},
)
