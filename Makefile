# The two commands of the README: `make test` and `make demo`. Each one sets
# the machine up first (scripts/setup is idempotent), so both work on a fresh
# clone. `make test SANITIZE=1` also runs the C++ tests under ASan+UBSan.
VENV ?= .venv
PY := $(VENV)/bin/python
BUILD := build/py
JOBS ?= $(shell nproc)
SANITIZE ?= 0

.PHONY: test demo setup build cpp-test py-test asan-test damage-sweep oracle-sweep fuzz fuzz-damaged bench clean

test: build cpp-test py-test
ifeq ($(SANITIZE),1)
test: asan-test
endif

demo: build
	$(PY) examples/quickstart.py

setup:
	VENV=$(VENV) ./scripts/setup

# scikit-build-core builds every C++ target (tests and benchmarks included)
# in $(BUILD) and installs the package into the virtual environment.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps .

# The C++ tests share one set of cloud emulators (S3, Azure, GCS) that
# scripts/cloud_emulators.py starts on loopback and stops afterwards.
EMULATORS = VENV=$(abspath $(VENV)) $(abspath $(PY)) $(abspath scripts/cloud_emulators.py) --

# ctest writes a JUnit report so that the slowest tests can be printed after
# the run (ctest has no flag for that); the run's own status is kept.
cpp-test: build
	cd $(BUILD) && $(EMULATORS) ctest --output-on-failure -j $(JOBS) --timeout 600 \
	  --output-junit $(abspath $(BUILD))/ctest-junit.xml; status=$$?; \
	  $(abspath $(PY)) $(abspath scripts/slowest_tests.py) $(abspath $(BUILD))/ctest-junit.xml 20; exit $$status

# pytest's temporary folders go under this checkout's build folder (each
# run takes a folder of its own there, tests/conftest.py). The tests run on
# PY_JOBS worker processes (pytest-xdist); --dist loadfile hands out whole
# files, so a module's fixtures (a graph built once, an emulator) are made
# by one worker only. The 20 slowest tests are printed at the end.
PY_JOBS ?= $(JOBS)
py-test: build
	mkdir -p $(abspath $(BUILD))/pytest-root
	PYTEST_DEBUG_TEMPROOT=$(abspath $(BUILD))/pytest-root VELKOR_BUILD_DIR=$(abspath $(BUILD)) \
	  $(PY) -m pytest -q -n $(PY_JOBS) --dist loadfile --durations=20 tests

# The damaged-table sweeps in full (every page-header bit, every side-car
# byte) instead of the fixed-seed samples `make test` runs.
damage-sweep: build
	VELKOR_LONG_SWEEP=1 $(BUILD)/src/storage/velkor_storage_tests --gtest_filter='DamagedTableSweep.*'
	mkdir -p $(abspath $(BUILD))/pytest-root
	VELKOR_LONG_SWEEP=1 PYTEST_DEBUG_TEMPROOT=$(abspath $(BUILD))/pytest-root VELKOR_BUILD_DIR=$(abspath $(BUILD)) \
	  $(PY) -m pytest -q tests/test_damaged_tables.py

# The generated-query oracles (kuzu, the Python graph model, the pattern
# enumeration) over many more seeds than `make test` runs; SEEDS scales them.
SEEDS ?= 200
oracle-sweep: build
	mkdir -p $(abspath $(BUILD))/pytest-root
	KUZU_DIFF_SEEDS=$(SEEDS) GRAPH_MODEL_SEEDS=$$(( $(SEEDS) / 4 )) PATTERN_ORACLE_SEEDS=$$(( $(SEEDS) / 10 + 2 )) \
	  PYTEST_DEBUG_TEMPROOT=$(abspath $(BUILD))/pytest-root VELKOR_BUILD_DIR=$(abspath $(BUILD)) \
	  $(PY) -m pytest -q tests/test_differential_kuzu.py tests/test_model_oracle.py tests/test_cypher_pattern_oracle.py

# Hostile inputs (mutated TCK queries, odd Python values, URIs, Parquet files
# and vaults) against the built package for FUZZ_MINUTES; the distinct
# failures, each with a case that reproduces it, go to $(BUILD)/fuzz.
FUZZ_MINUTES ?= 10
fuzz: build
	$(PY) tools/fuzz.py --minutes $(FUZZ_MINUTES) --out $(BUILD)/fuzz

# Damaged stores: one object of a small flushed graph damaged a case (bytes
# flipped, truncated, zeroed, swapped, appended, removed); the reads must
# give the undamaged answers or a storage error.
fuzz-damaged: build
	$(PY) tools/fuzz.py --damaged --minutes $(FUZZ_MINUTES) --out $(BUILD)/fuzz

asan-test: setup
	cmake -S . -B build/asan -G Ninja -DVELKOR_SANITIZE=ON -DVELKOR_BUILD_PYTHON=OFF \
	  -DVELKOR_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(EMULATORS) ctest --output-on-failure -j $(JOBS) --timeout 1200

# The benchmarks' peers (kuzu, igraph) come from bench/requirements.txt, never from
# the test requirements.
bench: build
	$(PY) -m pip install -q -r bench/requirements.txt
	$(PY) bench/storage_vs_kuzu.py
	$(PY) bench/cypher_vs_kuzu.py
	$(PY) bench/algorithms_bench.py

clean:
	rm -rf build
