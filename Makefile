# Entry points: demo, test, bench, test-asan. Each one creates its virtual
# environment from CPython 3.9 when it is missing and rebuilds the extension.

# pyenv's newest 3.9 first; otherwise a python3.9 on PATH that really runs
# (a pyenv shim for a version that is not selected does not).
PY39 := $(or $(lastword $(sort $(wildcard $(shell pyenv root 2>/dev/null)/versions/3.9.*/bin/python))),$(shell python3.9 -c 'import sys; print(sys.executable)' 2>/dev/null))
VENV := .venv
ASAN_VENV := .venv-asan
PIP_FLAGS := --quiet --disable-pip-version-check
SOURCES := $(shell find src setup.py pyproject.toml -type f -not -name '*.so' -not -path '*/__pycache__/*')

.PHONY: all test demo bench test-asan build capi-client clean

all: test

define make_venv
	@if [ -z "$(PY39)" ]; then \
	  echo "error: CPython 3.9 not found: put python3.9 on PATH or install it with pyenv (pyenv install 3.9)" >&2; \
	  exit 1; \
	fi
	$(PY39) -m venv $(1)
	$(1)/bin/pip install $(PIP_FLAGS) --upgrade "pip>=23" "setuptools>=64" wheel
	$(1)/bin/pip install $(PIP_FLAGS) -r requirements-dev.txt
	touch $(1)/.ready
endef

$(VENV)/.ready: requirements-dev.txt
	$(call make_venv,$(VENV))

$(ASAN_VENV)/.ready: requirements-dev.txt
	$(call make_venv,$(ASAN_VENV))

# The build runs through pip's PEP 517 front end; without build isolation it
# compiles against the very greenlet that the tests then import.
$(VENV)/.built: $(VENV)/.ready $(SOURCES)
	$(VENV)/bin/pip install $(PIP_FLAGS) --no-build-isolation --no-deps --force-reinstall .
	touch $@

build: $(VENV)/.built

# The test-only client of the C-level interface is built beside the tests.
capi-client: build
	$(VENV)/bin/python tests/capi/build.py

test: build capi-client
	$(VENV)/bin/python -m pytest

demo: build
	$(VENV)/bin/python examples/demo.py

bench: build
	$(VENV)/bin/python bench/run.py

# Sanitizer runtimes must come first in the process, so they are preloaded into
# the interpreter; leak detection is off because CPython keeps much alive at exit.
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-asan: $(ASAN_VENV)/.ready
	TARNIX_SANITIZE=1 $(ASAN_VENV)/bin/pip install $(PIP_FLAGS) --no-build-isolation --no-deps --force-reinstall .
	TARNIX_SANITIZE=1 $(ASAN_VENV)/bin/python tests/capi/build.py
	TARNIX_SANITIZE=1 LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_VENV)/bin/python -m pytest -p no:cacheprovider

# ---- reliability tools: each builds like `make test` and then runs one check ----
FUZZ_OPS ?= 1000000
FUZZ_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? 8 : n )))
LEAK_REPEAT ?= 100000
SOAK_SECONDS ?= 60

VALGRIND_LOG ?= build/valgrind.log
VALGRIND_TESTS ?= tests/test_leaks.py tests/test_lifetimes.py tests/test_registry.py tests/test_callbacks.py tests/test_get_dict.py tests/test_copy.py tests/test_listing.py tests/test_attributes.py

.PHONY: fuzz test-leaks soak test-hostile test-valgrind

fuzz: build
	$(VENV)/bin/python tests/differential.py --ops $(FUZZ_OPS) --jobs $(FUZZ_JOBS)

test-leaks: build
	$(VENV)/bin/python tests/leaks.py --repeat $(LEAK_REPEAT)

soak: build
	$(VENV)/bin/python tests/soak.py --seconds $(SOAK_SECONDS)

# All hostile cases, the slow ones too; each that may crash runs in a child interpreter.
test-hostile: build capi-client
	$(VENV)/bin/python -m pytest -m hostile -p no:cacheprovider tests/test_hostile.py

# Memcheck sees every allocation only with CPython's own allocator off. The
# report is filtered: CPython keeps much alive at exit, so only definite leaks
# through the module count, and any invalid access anywhere.
test-valgrind: build capi-client
	@command -v valgrind >/dev/null || (apt-get update -qq && apt-get install -y -qq valgrind)
	mkdir -p $(dir $(VALGRIND_LOG))
	PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=definite --num-callers=40 --log-file=$(VALGRIND_LOG) \
	  $(VENV)/bin/python -m pytest -q -p no:cacheprovider $(VALGRIND_TESTS); \
	  status=$$?; $(VENV)/bin/python tests/valgrind_report.py $(VALGRIND_LOG) && exit $$status

clean:
	rm -rf $(VENV) $(ASAN_VENV) build src/*.egg-info tests/capi/build tests/capi/lib
