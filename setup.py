"""Build of the compiled core. Metadata lives in pyproject.toml; this file only
describes the extension, because its include path comes from the installed
greenlet package and its flags from the chosen build variant."""

import glob
import os
import re
import sysconfig

import greenlet
from setuptools import Extension, setup


def long_description():
    """The README without its developers' sections (each between two markers)."""
    with open("README.md", encoding="utf-8") as readme:
        text = readme.read()
    return re.sub(r"<!-- developers -->.*?<!-- /developers -->\n*", "", text, flags=re.S)


def extension_flags(sanitize=False, strict=False):
    """Compile and link flags of the module, and of any test extension built
    beside it, which must be compiled exactly as the module is.

    ``sanitize`` builds with AddressSanitizer and UndefinedBehaviorSanitizer;
    ``strict`` (the project's own builds) turns every warning into an error.
    """
    compile_args = [
        "-std=c++20", "-Wall", "-Wextra", "-fno-strict-aliasing",
        # Type objects use designated initializers and leave the other slots
        # zero on purpose, which -Wextra would report member by member.
        "-Wno-missing-field-initializers",
        # Hidden visibility: the module's only exported symbol is its PyInit
        # entry, which CPython's headers mark for export; everything a sibling
        # may use goes through the C-level interface, never the dynamic linker.
        "-fvisibility=hidden", "-fvisibility-inlines-hidden",
        # No C++ exceptions, so no unwinding cleanups: a daemon thread that
        # wants the GIL back after the interpreter has finalised is ended by
        # CPython with pthread_exit, whose forced unwinding would otherwise run
        # the module's destructors (reference releases) without the GIL.
        # Errors are Python exceptions; nothing here throws, and no memory
        # comes from operator new, whose failure would then end the process.
        "-fno-exceptions",
    ]
    link_args = []
    if strict:
        compile_args.append("-Werror")
    if sanitize:
        sanitizers = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
        # No redzones around stack frames: greenlet copies whole stack slices
        # when it switches, and reading those redzones would be reported as an
        # error.
        compile_args += sanitizers + ["--param=asan-stack=0", "-O1", "-g"]
        link_args += sanitizers
    return compile_args, link_args


# TARNIX_SANITIZE=1 builds the sanitizer variant into a build folder of its
# own, so that objects of the two variants never mix; TARNIX_STRICT=1, which
# the Makefile sets, fails the build on any warning.
SANITIZE = os.environ.get("TARNIX_SANITIZE") == "1"
STRICT = os.environ.get("TARNIX_STRICT") == "1"
VARIANT = "asan" if SANITIZE else "release"

runtime_sources = sorted(glob.glob("src/tarnix/runtime/*.cpp"))
# This file is a dependency too: a change of flags must rebuild the objects.
headers = sorted(glob.glob("src/tarnix/**/*.hpp", recursive=True)) + ["setup.py"]

# The test-only client of the C-level interface loads this file for its flags
# alone; the build runs only when setuptools executes it.
if __name__ == "__main__":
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
                extra_compile_args=extension_flags(SANITIZE, STRICT)[0],
                extra_link_args=extension_flags(SANITIZE, STRICT)[1],
            )
        ],
        # One build folder per variant and CPython version, so that builds for
        # several versions can run side by side.
        options={"build": {"build_base": "build/%s-%s" % (VARIANT, sysconfig.get_config_var("SOABI"))}},
    )
