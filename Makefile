# Everything a fresh Debian machine needs: `make run` builds and starts the server,
# `make test` builds and passes the tests. Both install missing Debian packages first
# (that step needs root, and does no network work on a machine that has them all).
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test run install check-windows bench clean

all: build

setup:
	@packaging/debian-packages.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure

run: build
	$(BUILD)/vorn-server

install: build
	cmake --install $(BUILD)

# Throughput, latency, memory and record-save figures of the server beside those of a
# bare dlib server, from a release build of its own; bench/README.md reads them.
BENCH_BUILD ?= build-bench
bench: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vorn-bench vorn-microbench
	$(BENCH_BUILD)/bench/vorn-bench --markdown $(BENCH_BUILD)/bench-results.md
	$(BENCH_BUILD)/bench/vorn-microbench --benchmark_min_time=0.3

# Compiles every source of the Windows build (and the message table) with mingw-w64.
check-windows: setup
	packaging/windows/check-compile.sh

clean:
	rm -rf $(BUILD) build-*
