# The two commands of the README: `make run` and `make test`. Every target first
# installs whatever is missing, so each works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

run: deps
	@bash scripts/run-demo

test: build
	@ctest --test-dir build --output-on-failure -j $(JOBS) --no-tests=error

bench: build
	@for b in bench/*/run; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-release
