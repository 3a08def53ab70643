# Set-up, build and tests. Every target installs what is missing first, so each
# works from a clean clone on a fresh machine and is cheap to run again.
SHELL := /bin/bash
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $$HOME/.pyenv)
PY39 := $(PYENV_ROOT)/versions/3.9.18/bin/python
BASE_PYTHON ?= $(if $(wildcard $(PY39)),$(PY39),$(firstword $(wildcard $(PYENV_ROOT)/versions/3.11*/bin/python) python3))
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip -q --disable-pip-version-check
BUILD_DIR := build/release
ASAN_DIR := build/asan
APT_PACKAGES := libboost-dev libeigen3-dev libfmt-dev nlohmann-json3-dev libgsl-dev \
	libpcg-cpp-dev libgtest-dev libbenchmark-dev cmake ninja-build g++
JOBS ?= $(shell nproc)

.PHONY: all deps build test pytest ctest asan-test bench-build bench-deps bench demo clean

all: build

# Debian packages: installed only when one is missing.
$(VENV)/.apt-stamp:
	@if ! dpkg -s $(APT_PACKAGES) >/dev/null 2>&1; then \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(APT_PACKAGES); \
	fi
	@mkdir -p $(VENV) && touch $@

$(PY):
	$(BASE_PYTHON) -m venv $(VENV)

$(VENV)/.deps-stamp: requirements-dev.txt | $(PY)
	$(PIP) install --upgrade pip
	$(PIP) install -r requirements-dev.txt
	touch $@

deps: $(VENV)/.apt-stamp $(VENV)/.deps-stamp

# Incremental: the build directory is kept, so an unchanged tree rebuilds nothing.
build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install --no-build-isolation --no-deps . \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.PLUVO_BUILD_TESTS=ON

pytest: build
	$(PY) -m pytest -q

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test: build
	$(PY) -m pytest -q
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The module and C++ tests built with AddressSanitizer and UBSan; the interpreter
# is not instrumented, so the ASan runtime is preloaded into it (with libstdc++,
# which ASan must see at start to intercept C++ throws). Output is captured at the
# Python level only, so a sanitizer report reaches the terminal before the exit.
asan-test: deps build
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DPLUVO_SANITIZE=ON -DPLUVO_BUILD_TESTS=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	PYTHONPATH=$(ASAN_DIR) LD_PRELOAD="$$(c++ -print-file-name=libasan.so) $$(c++ -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
	  $(PY) -m pytest -q -p no:cacheprovider --capture=sys
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf build

# C++ benchmarks (Release) in their own build directory; Python benchmarks are scripts.
BENCH_DIR := build/bench
bench-build: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DPLUVO_BUILD_BENCHMARKS=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)

# The example run: conformers of the bundled macrocycle, written to macrolactone14_conformers.xyz.
demo: build
	$(PY) examples/macrocycle_conformers.py

# The benchmark environment: the tools the module is compared with (RDKit, spyrmsd), in a venv
# of its own from the same CPython, never a dependency of the module or its tests.
BENCH_VENV := .venv-bench
BENCH_PY := $(BENCH_VENV)/bin/python
$(BENCH_VENV)/.deps-stamp: benchmarks/requirements-bench.txt
	$(BASE_PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_PY) -m pip -q --disable-pip-version-check install --upgrade pip
	$(BENCH_PY) -m pip -q --disable-pip-version-check install -r benchmarks/requirements-bench.txt
	touch $@

bench-deps: $(BENCH_VENV)/.deps-stamp

# Every benchmark, one table, written to benchmarks/RESULTS.md.
bench: build bench-build bench-deps
	$(PY) benchmarks/run_all.py --bench-python $(BENCH_PY) --cpp-dir $(BENCH_DIR)
