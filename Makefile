# The README's commands. `make test` sets up a fresh Debian machine, checks the library's lock
# annotations with clang, then builds and runs the whole suite under the default, asan, tsan and
# libcxx presets and builds a program against the installed package; `make run` runs kivcam on its
# built-in configuration.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESETS ?= default asan tsan libcxx

.PHONY: all deps build test run cross format clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test:
	@bash scripts/install-deps.sh --test
	@echo "=== preset tsa (the library under clang's thread-safety analysis)"
	cmake --preset tsa
	cmake --build --preset tsa -j $(JOBS)
	@set -e; for p in $(PRESETS); do \
	    echo "=== preset $$p"; \
	    cmake --preset $$p; \
	    cmake --build --preset $$p -j $(JOBS); \
	    ctest --preset $$p -j $(JOBS); \
	done
	@echo "=== the installed package, used by a program outside the tree"
	bash scripts/check-package.sh build/default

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

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
