# The README's commands. `make test` sets up a fresh Debian machine, then builds and runs the
# whole suite under the default, asan and tsan presets; `make run` runs kivcam on its built-in
# configuration.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESETS ?= default asan tsan

.PHONY: all deps build test run format clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: deps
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

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
