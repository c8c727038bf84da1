# The README's commands. `make test` sets up a fresh Debian machine, checks the library's lock
# annotations with clang, then builds and runs the whole suite under the default, asan and tsan
# presets; `make run` runs kivcam on its built-in configuration.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESETS ?= default asan tsan

.PHONY: all deps build test run cross fuzz format clean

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

# Runs each fuzzer for FUZZ_SECONDS (default 10 minutes) on a working corpus under build/fuzz,
# seeded from fuzz/corpus; inputs that crash it land in build/fuzz/artifacts (add them to
# fuzz/corpus/<name>/ so that `make test` replays them).
FUZZ_SECONDS ?= 600
FUZZERS ?= config

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in $(FUZZERS); do \
	    mkdir -p build/fuzz/corpus/$$f build/fuzz/artifacts; \
	    echo "=== fuzz_$$f for $(FUZZ_SECONDS) s"; \
	    build/fuzz/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	        -artifact_prefix=build/fuzz/artifacts/$$f- build/fuzz/corpus/$$f fuzz/corpus/$$f; \
	done

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
