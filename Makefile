# The README's commands. `make test` sets up a fresh Debian machine, checks the library's lock
# annotations with clang, then builds and runs the whole suite under the default, asan and tsan
# presets; `make run` runs kivcam on its built-in configuration.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESETS ?= default asan tsan

.PHONY: all deps build test run cross bench soak format clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: deps
	@echo "=== preset tsa (the library under clang's thread-safety analysis)"
	cmake --preset tsa
	cmake --build --preset tsa -j $(JOBS)
	@set -e; for p in $(PRESETS); do \
	    echo "=== preset $$p"; \
	    cmake --preset $$p; \
	    cmake --build --preset $$p -j $(JOBS); \
	    ctest --preset $$p -j $(JOBS); \
	done

run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target kivcam
	./build/default/tools/kivcam/kivcam run

# The library alone, cross-built for AArch64 Linux, checked to carry none of the framework.
cross:
	@bash scripts/install-deps.sh --cross
	cmake --preset aarch64
	cmake --build --preset aarch64 -j $(JOBS)
	bash scripts/check-library.sh build/aarch64/libkivsession.so

# Per-frame costs (callgrind instructions, wall and CPU time) next to their targets and to
# GStreamer's under the same method; see scripts/bench.py.
bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target bench_driver bench_session
	python3 scripts/bench.py --build build/bench

# The soak suite at full size: 10^6 frames over every stream type, 10,000 session cycles, 1,000
# stops with frames in flight (make test runs it small).
soak: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target test_soak
	KIV_SOAK_FRAMES=1000000 KIV_SOAK_CYCLES=10000 KIV_SOAK_STOPS=1000 \
	    ./build/default/tests/soak/test_soak

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
