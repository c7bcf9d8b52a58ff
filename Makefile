# Entry points: test, demo, bench, bench-tables, test-asan, lint, dist, wheels.
#
# Every supported CPython that pyenv (or PATH) offers gets a virtual
# environment of its own, .venv-3.X, created when missing; the extension is
# rebuilt into it when a source changes. `make test` runs the suite on every
# version found and names those it did not find; `make test PY=3.12` (or
# `make test-3.12`) runs one, `PY="3.14 3.15"` several.

# The free-threaded builds (3.13t, ...) count as versions of their own: the
# module keeps the interpreter lock on there (docs/free-threading.md).
SUPPORTED := 3.9 3.10 3.11 3.12 3.13 3.14 3.15 3.13t 3.14t 3.15t

# The newest release of one version: pyenv's (where a free-threaded build,
# say 3.13.1t, answers for 3.13t only), otherwise a python3.X on PATH that
# really runs (a pyenv shim for a version that is not selected does not).
PYENV_ROOT := $(shell pyenv root 2>/dev/null)
python_for = $(or $(shell ls -d $(PYENV_ROOT)/versions/$(patsubst %t,%,$(1)).*/bin/python$(1) 2>/dev/null \
                   | grep -E '/versions/$(subst .,\.,$(patsubst %t,%,$(1)))\.[0-9]+$(if $(filter %t,$(1)),t)/' \
                   | sort -V | tail -n 1),$(shell python$(1) -c 'import sys; print(sys.executable)' 2>/dev/null))

FOUND := $(strip $(foreach v,$(SUPPORTED),$(if $(call python_for,$(v)),$(v))))
NOT_FOUND := $(filter-out $(FOUND),$(SUPPORTED))
VERSIONS := $(strip $(if $(PY),$(PY),$(FOUND)))
# The newest standard build found runs the packaging tools.
NEWEST := $(lastword $(filter-out %t,$(FOUND)))

PIP_FLAGS := --quiet --disable-pip-version-check
# The project's own builds fail on any compiler warning.
export TARNIX_STRICT := 1
# What the build reads. src/tarnix.egg-info is left out: every `pip install .`
# rewrites it, which would make every other version's build look stale.
SOURCES := $(shell find src setup.py pyproject.toml -type f -not -name '*.so' -not -path '*/__pycache__/*' \
                    -not -path 'src/*.egg-info/*')

.PHONY: all newest test demo bench bench-icount bench-quick bench-icount-quick bench-tables bench-publish test-asan build capi-client check-built check-install dist wheels format format-check lint check-versions clean
all: test

# Refuses an empty or unsupported selection before anything is built.
check-versions:
	@if [ -z "$(VERSIONS)" ]; then \
	  echo "error: no supported CPython found ($(SUPPORTED)): install one with pyenv (pyenv install 3.12)" >&2; \
	  exit 1; \
	fi
	@for v in $(VERSIONS); do \
	  case " $(SUPPORTED) " in *" $$v "*) ;; \
	    *) echo "error: CPython $$v is not supported; supported: $(SUPPORTED)" >&2; exit 1;; esac; \
	  case " $(FOUND) " in *" $$v "*) ;; \
	    *) echo "error: CPython $$v not found: install it with pyenv (pyenv install $$v) or put python$$v on PATH" >&2; \
	       exit 1;; esac; \
	  if [ -e .venv-$$v/.ready ] && ! .venv-$$v/bin/python -c '' 2>/dev/null; then \
	    echo "note: .venv-$$v was made where another python$$v runs (a chroot, say): making it again"; \
	    rm -rf .venv-$$v; \
	  fi; \
	done

# Every entry point that runs on each selected version goes through this one
# loop: $(call each_version,VERSIONS,STAMP,COMMANDS[,TITLE]) takes the
# versions in turn, prints "==== CPython 3.X" and TITLE, makes the stamp
# STAMP of that version's environment and runs the shell COMMANDS; $$v names
# the version in STAMP and COMMANDS. The first failure stops the loop, and
# make with it. Arguments are split at commas before they are expanded, so a
# comma inside a variable (BENCH_ARGS="--only a,b") is safe; one typed in an
# argument would split it, and a `case` pattern is written `(*t)` so that its
# parenthesis does not close the call.
each_version = set -e; for v in $(1); do \
  echo "==== CPython $$v$(4)"; \
  $(MAKE) --no-print-directory $(2); \
  $(3); \
done

# ---- one environment per CPython -------------------------------------------
# requirements-dev.txt picks the greenlet series that each version can use.
# .venv-3.X holds the ordinary build, .venv-asan-3.X the sanitizer build
# (`make test-asan`); both are made by the one rule below, whose stem is
# 3.X or asan-3.X.

# The stamps are kept: make would otherwise delete .ready as an intermediate
# of the pattern rules, and recreate the environment on the next rebuild.
# An environment without its stamp is one whose making was cut short (pip
# may be missing from it), so it is made again from nothing.
.PRECIOUS: .venv-%/.ready .venv-%/.built
.venv-%/.ready: requirements-dev.txt
	@v=$(patsubst asan-%,%,$*); py="$(call python_for,$(patsubst asan-%,%,$*))"; \
	if [ -z "$$py" ]; then echo "error: CPython $$v not found: install it with pyenv (pyenv install $$v)" >&2; exit 1; fi; \
	"$$py" -m venv --clear .venv-$*
	.venv-$*/bin/pip install $(PIP_FLAGS) --upgrade "pip>=23" "setuptools>=77" wheel
	.venv-$*/bin/pip install $(PIP_FLAGS) -r requirements-dev.txt
	touch $@

# The build runs through pip's PEP 517 front end; without build isolation it
# compiles against the very greenlet that the tests then import. The client
# of the C-level interface is built beside the tests, against the headers
# that the installed package ships.
.venv-%/.built: .venv-%/.ready $(SOURCES) tests/capi/capi_client.cpp tests/capi/build.py
	.venv-$*/bin/pip install $(PIP_FLAGS) --no-build-isolation --no-deps --force-reinstall .
	.venv-$*/bin/python tests/capi/build.py
	touch $@

build capi-client: check-versions $(foreach v,$(VERSIONS),.venv-$(v)/.built)

# The README's install from a checkout, run as it says in a fresh environment
# of the newest CPython found, then the README's first example.
check-install: check-versions
	$(call python_for,$(NEWEST)) tools/check_install.py $(call python_for,$(NEWEST))

# Fails unless every selected version's stamps are there and current, so that
# a second `make test` (or `make demo` after it) builds nothing.
check-built: check-versions
	@stale=; for v in $(VERSIONS); do \
	  if [ ! -e .venv-$$v/.ready ] || ! $(MAKE) --no-print-directory -q .venv-$$v/.built; then stale="$$stale $$v"; fi; \
	done; \
	if [ -n "$$stale" ]; then echo "error: a second build would redo CPython$$stale" >&2; exit 1; fi; \
	echo "==== nothing to rebuild on CPython $(VERSIONS)"

# ---- entry points ----------------------------------------------------------

# Without PY, the versions that were not found are named at both ends.
MISSING_NOTE := $(if $(PY),,$(if $(NOT_FOUND),; not found: $(NOT_FOUND)))

test: check-versions
	@echo "==== CPython $(VERSIONS)$(MISSING_NOTE)"
	@$(call each_version,$(VERSIONS),.venv-$$v/.built,.venv-$$v/bin/python -m pytest -q)
	@echo "==== tests passed on CPython $(VERSIONS)$(MISSING_NOTE)"

test-%: check-versions
	@$(MAKE) --no-print-directory test PY=$*

# The newest standard CPython found, for scripts such as .ci/run.
newest:
	@echo $(NEWEST)

demo: check-versions
	@$(call each_version,$(VERSIONS),.venv-$$v/.built,.venv-$$v/bin/python examples/demo.py)

# Benchmarks, on each version: `bench` times every operation against its
# references, interleaved in one process, and prints ratios; `bench-icount`
# counts instructions per operation under callgrind, for changes too small for
# a noisy machine's clock. Both write JSON under bench/results/. Options go
# through BENCH_ARGS (make itself would take them): BENCH_ARGS="--only
# read_hit,switch". `bench-quick` and `bench-icount-quick` run the tiny
# profiles, which check the instruments and measure nothing. The floor module
# that some rows compare with (bench/floor) is built first; setuptools
# rebuilds it only when its sources or the build flags changed.
BENCH_ARGS ?=
bench bench-icount bench-quick bench-icount-quick: check-versions
	@$(call each_version,$(VERSIONS),.venv-$$v/.built, \
	  .venv-$$v/bin/python bench/floor/build.py; \
	  .venv-$$v/bin/python bench/$(if $(findstring icount,$@),icount,run).py \
	    $(if $(findstring quick,$@),--quick) $(BENCH_ARGS))

# The README's speed tables are made from the instruction counts committed in
# bench/published/ (bench/results/ is scratch): `bench-tables` rewrites them
# from there; `bench-publish` first copies the selected versions' latest full
# `make bench-icount` results there (PY="3.14 3.15" works outside the chroot
# too: it only copies files). Any CPython runs the script.
TABLES_PY = $(or $(call python_for,$(NEWEST)),python3)
bench-tables:
	$(TABLES_PY) bench/tables.py

bench-publish:
	$(TABLES_PY) bench/tables.py --publish $(VERSIONS)

# Sanitizer runtimes must come first in the process, so they are preloaded into
# the interpreter; leak detection is off because CPython keeps much alive at exit.
# CPython's own allocator is off, so that AddressSanitizer sees every block,
# except on a free-threaded build, which runs only on its own (mimalloc).
# One environment per version, .venv-asan-3.X: `make test-asan` runs on 3.9,
# `make test-asan PY=3.13` (or several) on others.
ASAN_VERSIONS := $(or $(PY),3.9)
ASAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
comma := ,
ASAN_TITLE := $(comma) AddressSanitizer and UndefinedBehaviorSanitizer

test-asan:
	@$(MAKE) --no-print-directory check-versions PY="$(ASAN_VERSIONS)"
	@$(call each_version,$(ASAN_VERSIONS),.venv-asan-$$v/.ready, \
	  TARNIX_SANITIZE=1 .venv-asan-$$v/bin/pip install $(PIP_FLAGS) --no-build-isolation --no-deps --force-reinstall .; \
	  TARNIX_SANITIZE=1 .venv-asan-$$v/bin/python tests/capi/build.py; \
	  case $$v in (*t) allocator=;; (*) allocator=PYTHONMALLOC=malloc;; esac; \
	  TARNIX_SANITIZE=1 LD_PRELOAD="$(ASAN_PRELOAD)" env $$allocator \
	    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    .venv-asan-$$v/bin/python -m pytest -q -p no:cacheprovider,$(ASAN_TITLE))

# ---- packaging -------------------------------------------------------------
# Tools run from the newest CPython's environment. `dist` builds the sdist,
# checks it, and proves that its wheel builds and its tests pass; `wheels`
# builds one wheel per CPython found and repairs it to the manylinux tag
# that this machine's glibc allows.

# Named by version: the chroot that has 3.14 and 3.15 works in the same
# checkout, and a venv runs only where its interpreter is.
TOOLS := .venv-tools-$(NEWEST)
$(TOOLS)/.ready: requirements-dist.txt
	$(call python_for,$(NEWEST)) -m venv $(TOOLS)
	$(TOOLS)/bin/pip install $(PIP_FLAGS) --upgrade pip
	$(TOOLS)/bin/pip install $(PIP_FLAGS) -r requirements-dist.txt
	touch $@

dist: check-versions $(TOOLS)/.ready
	rm -rf dist/sdist && $(TOOLS)/bin/python -m build --sdist --outdir dist/sdist .
	$(TOOLS)/bin/twine check --strict dist/sdist/*.tar.gz
	$(TOOLS)/bin/python tools/check_sdist.py dist/sdist/*.tar.gz $(foreach v,$(VERSIONS),$(call python_for,$(v)))

wheels: check-versions $(TOOLS)/.ready
	rm -rf dist/raw dist/wheels
	@$(call each_version,$(VERSIONS),.venv-$$v/.ready, \
	  .venv-$$v/bin/pip install $(PIP_FLAGS) build; \
	  .venv-$$v/bin/python -m build --wheel --outdir dist/raw .,: its wheel)
	# patchelf, which auditwheel runs, is installed beside it.
	PATH="$(CURDIR)/$(TOOLS)/bin:$$PATH" $(TOOLS)/bin/auditwheel repair --strip --wheel-dir dist/wheels dist/raw/*.whl
	$(TOOLS)/bin/twine check --strict dist/wheels/*.whl
	@ls -1 dist/wheels

# The C++ sources follow .clang-format: `format` rewrites them, `format-check`
# only reports what it would change. The Python files follow the ruff rules
# of pyproject.toml, which `lint` checks; it then runs the checks of
# .clang-tidy over the C++ sources, each compiled with the module's flags
# against the headers of the reference CPython, 3.9, and of the greenlet in
# its environment (headers are checked through the files that include them).
CXX_SOURCES = $(shell find src tests/capi bench/floor -name '*.cpp' -o -name '*.hpp')
LINT_VENV := .venv-3.9
format: $(TOOLS)/.ready
	$(TOOLS)/bin/clang-format -i $(CXX_SOURCES)

format-check: $(TOOLS)/.ready
	$(TOOLS)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)

lint: $(TOOLS)/.ready $(LINT_VENV)/.ready
	$(TOOLS)/bin/ruff check --no-cache .
	$(LINT_VENV)/bin/python tools/clang_tidy.py $(TOOLS)/bin/clang-tidy $(filter %.cpp,$(CXX_SOURCES))

# ---- reliability tools ------------------------------------------------------
# Each builds like `make test` and then runs one check, on one CPython: the
# first selected (3.9 unless PY says otherwise).
TOOL_PY := $(firstword $(VERSIONS))
TOOL_VENV := .venv-$(TOOL_PY)
FUZZ_OPS ?= 1000000
FUZZ_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 8 ? 8 : n )))
LEAK_REPEAT ?= 100000
SOAK_SECONDS ?= 60

VALGRIND_LOG ?= build/valgrind.log
VALGRIND_TESTS ?= tests/test_leaks.py tests/test_lifetimes.py tests/test_registry.py tests/test_callbacks.py tests/test_get_dict.py tests/test_copy.py tests/test_listing.py tests/test_attributes.py

.PHONY: fuzz test-leaks soak test-hostile test-valgrind

fuzz: $(TOOL_VENV)/.built
	$(TOOL_VENV)/bin/python tests/differential.py --ops $(FUZZ_OPS) --jobs $(FUZZ_JOBS)

test-leaks: $(TOOL_VENV)/.built
	$(TOOL_VENV)/bin/python tests/leaks.py --repeat $(LEAK_REPEAT)

soak: $(TOOL_VENV)/.built
	$(TOOL_VENV)/bin/python tests/soak.py --seconds $(SOAK_SECONDS)

# All hostile cases, the slow ones too; each that may crash runs in a child interpreter.
test-hostile: $(TOOL_VENV)/.built
	$(TOOL_VENV)/bin/python -m pytest -m hostile -p no:cacheprovider tests/test_hostile.py

# Memcheck sees every allocation only with CPython's own allocator off. The
# report is filtered: CPython keeps much alive at exit, so only definite leaks
# through the module count, and any invalid access anywhere.
test-valgrind: $(TOOL_VENV)/.built
	@command -v valgrind >/dev/null || { \
	  echo "error: valgrind not found: install it (Debian and Ubuntu: apt-get install valgrind)" >&2; exit 1; }
	mkdir -p $(dir $(VALGRIND_LOG))
	PYTHONMALLOC=malloc valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
	  --errors-for-leak-kinds=definite --num-callers=40 --log-file=$(VALGRIND_LOG) \
	  $(TOOL_VENV)/bin/python -m pytest -q -p no:cacheprovider $(VALGRIND_TESTS); \
	  status=$$?; $(TOOL_VENV)/bin/python tests/valgrind_report.py $(VALGRIND_LOG) && exit $$status

# Everything that builds, test runs and benchmarks write.
clean:
	rm -rf .venv-3.* .venv-asan* .venv-tools* build dist src/*.egg-info tests/capi/build tests/capi/lib \
	  bench/floor/build bench/floor/lib .pytest_cache .hypothesis .mypy_cache .ruff_cache bench/results
	find . -path ./.git -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
