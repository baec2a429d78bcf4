# Everything a fresh Debian machine needs: `make run` builds and starts the server,
# `make test` builds and passes the tests. Both install missing Debian packages first
# (that step needs root, and does no network work on a machine that has them all):
# `make run` and `make install` only what building and running the server needs, `make
# test` and every target that uses a test tool also the test tools (setup-test).
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
# Tests run at once: most of them wait on sockets, deadlines and child processes rather
# than on a processor, and each picks its own ports and folders.
TEST_JOBS  ?= $(shell echo $$(( $$(nproc) * 2 )))
CMAKE_ARGS ?=

.PHONY: all setup setup-test configure configure-programs build test run install \
        check-windows check-wine windows windows-package windows-msi check-wine-programs bench test-asan \
        test-tsan fuzz fuzz-ci reliability check-layers check-thread-safety check-client-package \
        setup-package man deb check-deb clean

all: build

setup:
	@packaging/debian-packages.sh run

setup-test:
	@packaging/debian-packages.sh run test

# The programs and their tests.
configure: setup-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVORN_TESTS=ON \
	  -DVORN_RELIABILITY=OFF $(CMAKE_ARGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# The programs alone, without the tests and what they need.
configure-programs: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVORN_TESTS=OFF $(CMAKE_ARGS) >/dev/null

# Every program, so that vornctl (the first step of the README) is there beside the
# server: $(BUILD)/tools/vornctl/vornctl.
run: configure-programs
	cmake --build $(BUILD) -j $(JOBS) --target vorn-server vornctl vorn-client
	$(BUILD)/vorn-server

install: configure-programs
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD)

# Throughput, latency, memory and record-save figures of the server beside those of a
# bare dlib server, and its grants with the pool in etcd beside those on its own state,
# from a release build of its own; bench/README.md reads them.
BENCH_BUILD ?= build-bench
# vorn-bench-shared measures the server and vornctl of this tree beside those of the
# baseline commit, the shared pool's first design, built once from `git archive` into a
# folder of its own and reused while the commit stays the same.
BENCH_BASELINE ?= 8b4ad53
BENCH_BASELINE_DIR = $(BENCH_BUILD)/baseline
bench: setup-test
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target vorn-bench vorn-microbench vorn-bench-shared \
	  vorn-bench-policy vorn-bench-web vorn-server vornctl
	@commit=$$(git rev-parse $(BENCH_BASELINE)) && \
	if [ "$$(cat $(BENCH_BASELINE_DIR)/commit 2>/dev/null)" != "$$commit" ]; then \
	  rm -rf $(BENCH_BASELINE_DIR) && mkdir -p $(BENCH_BASELINE_DIR)/src && \
	  git archive $$commit | tar -x -C $(BENCH_BASELINE_DIR)/src && \
	  echo $$commit > $(BENCH_BASELINE_DIR)/commit; fi
	cmake -S $(BENCH_BASELINE_DIR)/src -B $(BENCH_BASELINE_DIR)/build -DCMAKE_BUILD_TYPE=Release \
	  -DVORN_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	cmake --build $(BENCH_BASELINE_DIR)/build -j $(JOBS) --target vorn-server vornctl
	$(BENCH_BUILD)/bench/vorn-bench --markdown $(BENCH_BUILD)/bench-results.md
	$(BENCH_BUILD)/bench/vorn-bench-shared --markdown $(BENCH_BUILD)/bench-shared-results.md \
	  --server $(BENCH_BUILD) --baseline $(BENCH_BASELINE_DIR)/build
	$(BENCH_BUILD)/bench/vorn-bench-policy --markdown $(BENCH_BUILD)/bench-policy-results.md
	$(BENCH_BUILD)/bench/vorn-microbench --benchmark_min_time=0.3
	$(BENCH_BUILD)/bench/vorn-bench-web --markdown $(BENCH_BUILD)/bench-web-results.md

# The client library installed into a temporary prefix, and the README's example built
# against it from outside the source tree (CMake and pkg-config, shared and static) and
# run: against the server and vornctl of $(BUILD) when they are built there.
check-client-package: setup
	VORN_SERVER_PROGRAM=$(wildcard $(BUILD)/vorn-server) \
	  VORNCTL_PROGRAM=$(wildcard $(BUILD)/tools/vornctl/vornctl) JOBS=$(JOBS) \
	  packaging/check-client-package.sh

# The folders include one another in one direction only (tests/layers).
check-layers:
	tests/layers/check-include-graph.sh

# The systemd unit as `cmake --install` makes it, checked by systemd-analyze: verify,
# and an exposure of 2.0 or lower (docs/reliability.md).
.PHONY: check-unit
check-unit: build
	packaging/check-unit.sh $(BUILD)

# The whole system and its programs built with clang's thread-safety analysis, every
# finding an error.
check-thread-safety: setup-test
	CC=clang CXX=clang++ cmake -S . -B build-thread-safety -DCMAKE_BUILD_TYPE=Debug \
	  -DVORN_THREAD_SAFETY=ON -DVORN_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	cmake --build build-thread-safety -j $(JOBS)

# Compiles every source of the Windows build (and the message table) with mingw-w64,
# against the installed dlib headers: a quick check that needs no dlib source. `make
# windows` compiles the same sources, checks the same, and links.
check-windows: setup-test
	packaging/windows/check-compile.sh

# Builds the Windows platform checks (tests/windows) with mingw-w64 and runs them under
# Wine, in a new Wine prefix that is removed afterwards.
check-wine: setup-test
	packaging/windows/wine-tests.sh

# The Windows programs, vorn-server.exe, vornctl.exe and vorn-client.exe, cross-built with
# dlib's compiled part made from its source (fetched once from the Debian archive into
# build-windows); windows-package zips them with docs/windows.md and the licences of what
# they link.
windows: setup-test
	packaging/windows/build-programs.sh

windows-package: setup-test
	packaging/windows/build-programs.sh --package

# The Windows installer, build-windows/vorn-<version>.msi (wixl, 64-bit): the programs
# of make windows, the service, the settings given as properties (docs/windows.md).
windows-msi: windows
	packaging/windows/build-msi.sh

# The Windows programs under Wine, in a new prefix, beside the Linux server: the console
# session, the same answers to the same requests, the record in the registry, a second
# instance, the service under Wine's service manager, the client library and
# vorn-client.exe against the Linux server, and the installer (wine-msi.sh).
check-wine-programs: windows build
	packaging/windows/wine-programs.sh

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(TEST_JOBS)

# The tests of everything that runs on more than one thread (token operations under
# concurrent requests, the HTTP front, the connection deadline, the metrics scrape
# listener, the lease holder, the run modes' stop requests) under ThreadSanitizer.
# Passing Ctrl+C to the command of `vorn-client exec` is left out: the sanitizer's
# runtime holds back a signal that arrives during waitpid until the child ends
# (ChildProcessTest covers it instead).
# The run modes' stop requests are signals, and the sanitizer's runtime defers a signal
# that reaches a thread outside an intercepted call: with other shards loading the
# processors, such a stop was once seen to arrive after the test's whole patience. Those
# tests run in one process of their own after the others, which run in shards.
TSAN_TESTS ?= TokenOperations*:TxnBatcher*:SharedPoolTables*:SharedPoolOutage*:AdminChannel*:AdminRequests*:WebServerTest*:WebServerHandlerTest*:ScrapeListenerTest*:ConnectionWatchdogTest*:ServerStartTest*:LeaseHolder*:ClientRequestsTest*:ClientRepliesTest*:ClientUnreachableTest*:ClientProgramTest*:ChildProcessTest*:VornctlWhileServerRuns*:ConsoleLogTest*:PurgeTest*:-ClientProgramTest.ExecPassesInterruptionsToTheCommand
TSAN_SIGNAL_TESTS ?= ConsoleSessionTest*:ServiceModeTest*
test-tsan: setup-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON $(CMAKE_ARGS) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target vorn_tests
	SHARDS=$(TEST_JOBS) sanitizers/run-tsan-tests.sh build-tsan/vorn_tests '$(TSAN_TESTS)'
	SHARDS=1 sanitizers/run-tsan-tests.sh build-tsan/vorn_tests '$(TSAN_SIGNAL_TESTS)'

# libFuzzer over the record reader, request routing, the renewal decoder, the HTTP
# front, etcd's answers and the web administration's requests: each target for
# FUZZ_SECONDS (fuzz-ci: 60 s each, as CI runs them; the last two half of it), one
# target per processor at a time.
FUZZ_SECONDS ?= 600
fuzz: setup-test
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run-fuzzers.sh
fuzz-ci: setup-test
	FUZZ_SECONDS=60 fuzz/run-fuzzers.sh

# Load, kill -9, hostile clients, idle and surplus connections, and the status page in
# a real browser, against the server program, one test at a time. They share the build
# folder of `make test` (its server, vornctl and system library serve both) and add
# their own executable to it; figures land in $(BUILD)/tests/reliability/figures.
reliability: setup-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVORN_TESTS=ON \
	  -DVORN_RELIABILITY=ON $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target vorn_reliability vorn-server vornctl
	cd $(BUILD) && ctest -L reliability --output-on-failure

# Debian's packaging tools, for the targets below.
setup-package:
	@packaging/debian-packages.sh run package

# The manual pages (docs/man, in scdoc) as roff, in build-man.
man: setup-package
	docs/man/build.sh build-man

# The Debian package vorn-server in build-deb, built by dpkg-buildpackage from a copy of
# the tree and checked by lintian (packaging/build-deb.sh).
deb: setup-package
	JOBS=$(JOBS) packaging/build-deb.sh build-deb

# The package installed on this machine with apt, checked, removed and purged
# (packaging/check-deb.sh); it leaves nothing behind.
check-deb: deb
	packaging/check-deb.sh build-deb

clean:
	rm -rf $(BUILD) build-*
