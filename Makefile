# Thin wrapper over CMake presets; README documents the two entry points (run, test).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps build build-asan run test test-fast test-asan bench image soak fuzz thread-safety tidy format clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

# Runs the agent against a local stand-in cluster.
run: build
	@scripts/run-local

# Every test, in the normal build and again under AddressSanitizer and UBSan.
test: test-fast test-asan

test-fast: build
	@ctest --preset default -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan -j $(JOBS)

bench: build
	@scripts/run-bench

# The container image (Dockerfile); says so and fails where no container engine runs.
image:
	@scripts/build-image

# The agent at fleet scale (docs/performance.md); builds only what it runs.
.PHONY: bench-scale
bench-scale: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target scale_scenarios cache_memory_bench
	@scripts/bench-scale

# The agent under 30 minutes of churn (SOAK_SECONDS), its memory and descriptors sampled.
soak: deps
	@scripts/soak

# Runs every libFuzzer target for FUZZ_SECONDS (default 60) each; needs clang, unlike test.
fuzz:
	@scripts/fuzz

# clang's lock analysis (-Wthread-safety -Werror) over every source; needs clang, unlike test.
thread-safety:
	@JOBS=$(JOBS) scripts/thread-safety

# clang-tidy-16 (.clang-tidy) over src/, kube-sim and the tests; fails on any finding.
tidy:
	@JOBS=$(JOBS) scripts/tidy

# Rewrites every tracked C++ source in the tree's one format (.clang-format); the ctest
# case "format" fails on what this would change.
format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz build-thread-safety build-tidy
