# Front door: `make demo` and `make test` do all set-up on a fresh machine.
SHELL := /bin/bash
ENV_MK := .toolchain/env.mk
BUILD ?= build
# Warnings are errors in every build made through this Makefile (development, CI, check and
# refleak); CMake's own default stays off for builds on a user's machine.
WERROR ?= ON

.PHONY: all bootstrap build _build refleak _refleak test test-quick container-test demo check bench format format-check clean

all: build

$(ENV_MK): scripts/bootstrap.sh requirements-dev.txt
	bash scripts/bootstrap.sh

bootstrap: $(ENV_MK)

-include $(ENV_MK)

build: $(ENV_MK)
	@$(MAKE) --no-print-directory _build

_build:
	cmake -S . -B $(BUILD) -DPYTHON_INCLUDES="$(PYTHON_INCLUDES)" -DEXT_SUFFIX="$(EXT_SUFFIX)" \
	      -DSANITIZE="$(SANITIZE)" -DWERROR=$(WERROR) >/dev/null
	cmake --build $(BUILD) -j$$(nproc) -- --no-print-directory -s
	@test -f $(BUILD)/python/core/sitenest$(EXT_SUFFIX) && test -f $(BUILD)/python/shipwarden$(EXT_SUFFIX)

# Development mode and RuntimeWarnings as errors: a coroutine never awaited or an
# unraisable exception fails the run. Every run (these, the container scenarios', the leak
# check's) prints its skip reasons (-rfEs, pytest.ini); under CI=true a skip whose reason the
# README does not list fails (tests/conftest.py).
PYTEST = $(PYTHON) -X dev -W error::RuntimeWarning -m pytest

# Worker counts follow the cores this process may use (os.process_cpu_count(): the CPU
# affinity, so `taskset -c 0,1 make test` runs two), so a small machine is not oversubscribed.
# TEST_JOBS pytest-xdist workers share the ordinary suite (make test, test-quick, check);
# 1 runs it in this process.
CPUS = $(shell $(PYTHON) -c 'import os; print(os.process_cpu_count() or 1)')
TEST_JOBS ?= $(CPUS)
XDIST = $(if $(filter-out 1,$(1)),-n $(1) --dist loadgroup)

# Every test: the ordinary suite, then the container scenarios (PYTEST_ARGS that pick tests
# run just those).
test: build
	QUOLVAT_BUILD=$(BUILD) $(PYTEST) -q $(call XDIST,$(TEST_JOBS)) tests $(PYTEST_ARGS)
	@$(if $(PYTEST_ARGS),,$(MAKE) --no-print-directory container-test)

# The deployment in real containers: scripts/container-env.sh installs and starts what is
# missing (Docker engine, base images made from Debian's packages, the deploy image) and runs
# the scenarios of tests/container against it. CONTAINER_TESTS selects among them
# (CONTAINER_TESTS="tests/container/test_stops.py -k no-init"). The scenarios spend their
# time waiting for containers, so CONTAINER_JOBS test files run side by side (1: one by one):
# one per core, at most 4 (the engine is shared, and each file runs its with/without-init
# pair side by side too).
CONTAINER_TESTS ?= tests/container
CONTAINER_JOBS ?= $(shell echo $$(( $(CPUS) < 4 ? $(CPUS) : 4 )))
container-test: $(ENV_MK)
	sh scripts/container-env.sh run $(PYTEST) -q $(if $(filter-out 1,$(CONTAINER_JOBS)),-n $(CONTAINER_JOBS) --dist loadfile) $(CONTAINER_TESTS)

test-quick: build
	QUOLVAT_BUILD=$(BUILD) $(PYTEST) -q $(call XDIST,$(TEST_JOBS)) -m "not slow" tests $(PYTEST_ARGS)

demo: build
	$(PYTHON) scripts/demo.py

# Benchmarks (bench/run.py): figures only, no pass/fail. BENCH_COUNTS=0 leaves out the strace
# and callgrind counts; BENCH_STORE=0 the large store (a million entries); BENCH_SHAPES=0 the
# listing's three store shapes against the C floor, gdu and du; BENCH_CYCLES=10000 runs the
# full flat-memory check; BENCH_CPUS=0,1 pins the run to those cores;
# BENCH_BASELINE=<another build's python/ directory> times save_cookies and the listing
# against that build.
BENCH_COUNTS ?= 1
BENCH_STORE ?= 1
BENCH_SHAPES ?= 1
bench: build
	QUOLVAT_BUILD=$(BUILD) $(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) $(PYTHON) bench/run.py \
	    $(if $(filter 0,$(BENCH_COUNTS)),--no-counts) $(if $(filter 0,$(BENCH_STORE)),--no-store) \
	    $(if $(filter 0,$(BENCH_SHAPES)),--no-shapes) $(BENCH_ARGS)

# The whole suite against an ASan+UBSan build, the sanitizer runtimes preloaded into the
# interpreter (which itself is not instrumented).
ASAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
check: $(ENV_MK)
	@$(MAKE) --no-print-directory build BUILD=build-asan SANITIZE=address,undefined
	LD_PRELOAD="$(ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	QUOLVAT_BUILD=build-asan $(PYTEST) -q $(call XDIST,$(TEST_JOBS)) tests $(PYTEST_ARGS)

# Reference leaks: both modules built against the debug interpreter's ABI, each test run
# several times in-process with the counts compared (tests/refleak_plugin.py). The repeats
# make it the longest stage, so REFLEAK_JOBS worker processes share the tests (1: one process;
# by default one per core).
-include .toolchain/env-debug.mk
REFLEAK_JOBS ?= $(CPUS)

refleak: $(ENV_MK)
	bash scripts/bootstrap.sh --debug
	@$(MAKE) --no-print-directory _refleak

_refleak:
	@$(MAKE) --no-print-directory _build BUILD=build-debug PYTHON_INCLUDES="$(PYTHON_DEBUG_INCLUDES)" \
	    EXT_SUFFIX="$(EXT_SUFFIX_DEBUG)"
	PYTHONPATH=tests QUOLVAT_BUILD=build-debug $(PYTHON_DEBUG) -m pytest -q -p refleak_plugin \
	    $(call XDIST,$(REFLEAK_JOBS)) -m "not slow" tests $(PYTEST_ARGS)

clean:
	rm -rf $(BUILD) build-*

CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp')

format:
	@clang-format -i $(CXX_SOURCES)

format-check:
	@clang-format --dry-run -Werror $(CXX_SOURCES) && echo "clang-format: clean"
