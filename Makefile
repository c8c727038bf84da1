# The README's commands. `make test` is what a contributor runs before a commit: the Android.bp
# check, the lock annotations under clang's thread-safety analysis, clang-tidy, the function-length
# lint, the whole suite under the default and asan presets and the ABI check. `make ci` runs that
# and the rest of the matrix: the tsan, libcxx and android-platform suites, the program built
# against the installed package, the AArch64 suites under qemu-user (as `make cross`) and the
# library built from Android.bp with mini-soong. `make run` runs kivcam on its built-in
# configuration.

# Parallel jobs: the machine's cores, at most 4 (it may be shared with other builds).
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)
PRESETS ?= default asan
CI_PRESETS ?= tsan libcxx android-platform
CROSS_PRESETS ?= aarch64 aarch64-asan

# $(call run_presets,PRESETS): configures, builds and runs the suite of each preset in turn.
run_presets = set -e; for p in $(1); do \
	    echo "=== preset $$p"; \
	    cmake --preset $$p; \
	    cmake --build --preset $$p -j $(JOBS); \
	    ctest --preset $$p -j $(JOBS); \
	done

.PHONY: all deps build test lint ci run cross cross-suite android-bp soong abi-check abi-baseline \
	package bench fuzz soak format clean

all: build

deps:
	@bash scripts/install-deps.sh base

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test:
	@bash scripts/install-deps.sh base lint abi
	@$(MAKE) --no-print-directory android-bp
	@$(MAKE) --no-print-directory lint
	@$(call run_presets,$(PRESETS))
	@$(MAKE) --no-print-directory abi-check

# The library, host and kivcam under clang's thread-safety analysis (the build is the check; its
# compile commands feed clang-tidy), and the function-length lint.
lint:
	@echo "=== preset tsa (library, host and kivcam under clang's thread-safety analysis; clang-tidy)"
	cmake --preset tsa --fresh
	cmake --build --preset tsa -j $(JOBS)
	bash scripts/run-clang-tidy.sh build/tsa $(JOBS)
	python3 scripts/check-function-length.py session context pipeline runtime framework host tools

ci:
	@$(MAKE) --no-print-directory test
	@bash scripts/install-deps.sh libcxx platform
	@$(call run_presets,$(CI_PRESETS))
	@$(MAKE) --no-print-directory package
	@$(MAKE) --no-print-directory cross
	@$(MAKE) --no-print-directory soong

run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target kivcam
	./build/default/tools/kivcam/kivcam run

# The library, the host framework, the tests and kivcam cross-built for AArch64 Linux; the suite
# runs under qemu-user, plain and with ASan+UBSan. The .so must carry none of the framework.
cross:
	@bash scripts/install-deps.sh base cross
	@$(MAKE) --no-print-directory cross-suite

cross-suite:
	@$(call run_presets,$(CROSS_PRESETS))
	bash scripts/check-library.sh build/aarch64/libkivsession.so.0 libkivsession.so.0

# Android.bp is formatted as bpfmt formats it and lists every source of the library.
android-bp:
	@echo "=== Android.bp"
	bash scripts/check-android-bp.sh

# libkivsession built from Android.bp by mini-soong, against the platform's headers, Debian's
# liblog and libcutils, and the host framework (of the android-platform build) in place of the
# vendor's framework; then checked and used by the package's consumer program.
soong:
	@bash scripts/install-deps.sh soong
	@echo "=== Android.bp built with mini-soong"
	cmake --preset android-platform
	cmake --build --preset android-platform -j $(JOBS) --target kivhost
	bash scripts/build-soong.sh build/android-platform build/soong

# The ABI of libkivsession.so.0 (the default build's) against abi/libkivsession.abi: an
# incompatible change fails until the SONAME and the baseline are bumped on purpose (make
# abi-baseline); a compatible one is reported as such.
abi-check:
	@bash scripts/install-deps.sh abi
	@echo "=== ABI of libkivsession against abi/libkivsession.abi"
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target kivsession
	bash scripts/check-abi.sh build/default

# Writes abi/libkivsession.abi from the default build: after an intended ABI change (with the
# SONAME bumped for an incompatible one), or after merging changes to the exported classes.
abi-baseline:
	@bash scripts/install-deps.sh abi
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target kivsession
	bash scripts/check-abi.sh build/default --update

# The default build installed into build/default/package/prefix and used by a program outside
# the tree, through find_package and through pkg-config.
package:
	@bash scripts/install-deps.sh base
	@echo "=== the installed package, used by a program outside the tree"
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	bash scripts/check-package.sh build/default

# Per-frame costs (callgrind instructions, wall and CPU time) next to their targets and to
# GStreamer's under the same method; see scripts/bench.py.
bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target bench_driver bench_session bench_gst_hop
	python3 scripts/bench.py --build build/bench

# Runs each fuzzer for FUZZ_SECONDS (default 10 minutes) on a working corpus under build/fuzz,
# seeded from fuzz/corpus; inputs that crash it land in build/fuzz/artifacts (add them to
# fuzz/corpus/<name>/ so that `make test` replays them).
# The API fuzzer's own flags, for speed: -detect_leaks=0, no leak scan after each input whose
# mallocs and frees do not pair up (nearly every one, since its sessions outlive an input);
# LeakSanitizer still checks the whole run at exit. -entropic=0: plain corpus scheduling, without
# the per-input bookkeeping of rare features, which costs more than a short input. -fork: the API
# fuzzer runs as JOBS forked jobs on one shared corpus, each on a CPU of its own (one process does
# 550-900 inputs a second; 4 jobs about 2,700).
FUZZ_SECONDS ?= 600
FUZZERS ?= config api
FUZZ_FLAGS ?= -timeout=10 -print_final_stats=1
FUZZ_API_FLAGS ?= -detect_leaks=0 -entropic=0 -fork=$(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in $(FUZZERS); do \
	    mkdir -p build/fuzz/corpus/$$f build/fuzz/artifacts; \
	    echo "=== fuzz_$$f for $(FUZZ_SECONDS) s"; \
	    extra=; [ $$f != api ] || extra="$(FUZZ_API_FLAGS)"; \
	    build/fuzz/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) $$extra \
	        -artifact_prefix=build/fuzz/artifacts/$$f- build/fuzz/corpus/$$f fuzz/corpus/$$f; \
	done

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
