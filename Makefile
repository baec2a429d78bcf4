# Everything a fresh Debian machine needs: `make run` builds and starts the server,
# `make test` builds and passes the tests. Both install missing Debian packages first
# (that step needs root, and does no network work on a machine that has them all).
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build test run install check-windows clean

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

# Compiles every source of the Windows build (and the message table) with mingw-w64.
check-windows: setup
	packaging/windows/check-compile.sh

clean:
	rm -rf $(BUILD) build-*
