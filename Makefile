# The two commands of the README: `make run` and `make test`. Every target first
# installs whatever is missing, so each works on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean sanitize-build sanitize fuzz

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build build -j $(JOBS)

run: deps
	@bash scripts/run-demo

# Every test (scripts/test-all): the normal build's tests; then `make run` without a
# display for each demo state (the demo_* tests), from an empty build-release/; then the
# sanitizer build's unit and integration tests (`make sanitize`), then each fuzz target
# for TEST_FUZZ_SECONDS. The release and sanitizer builds are made beside the normal
# suite, on the time its tests leave idle. Most tests wait on children, servers and
# browsers: TEST_JOBS of them run at once (the browser and whole-program tests count as
# two each). At the end it prints each phase's time (scripts/test-phases).
TEST_FUZZ_SECONDS ?= 20
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

test:
	@JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) TEST_FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) SANITIZE_SKIP='$(SANITIZE_SKIP)' \
	  bash scripts/test-all

# The sanitizer build (clang with AddressSanitizer and UndefinedBehaviorSanitizer, in
# build-sanitize/): `make sanitize` runs its unit and integration tests, `make fuzz` each
# fuzz target for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60

sanitize-build: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build build-sanitize -j $(JOBS)

# The long whole-program update runs (installer, worker, background updater, the
# migration crash matrix and every run of tests/e2e/update: the update flow, the damaged
# installers, the installer in use and the programs it leaves running) run in the normal suite only: under the sanitizers
# they take most of an hour and reach no code that the other tests leave out.
SANITIZE_LONG = MigrationCrashTest|MigrationWorkerProcess|MigrationStartTest|InstallerTest|WorkerTest|UpdaterTest|UpdateFlow|DamagedInstaller|InstallerInUse|LeftRunning|NoRunsMark
# The tests that run none of our compiled code (a CMake script, Node's and Python's
# checks, a look at a program's bytes) prove under the sanitizers what they prove in the
# normal suite: the sanitizer phase leaves them out too.
SANITIZE_NOT_COMPILED = ^(build_info_source_.+|ui_unit|include_layers|test_properties|run_demo_refuses_a_program_with_test_probes|update_runs_stay_out_of_the_sanitizer_phase|probe_client)$$
# The runs under address-space, process and descriptor limits: the sanitizers reserve
# their shadow memory and start their helper threads before our code runs, so under such
# a limit they end the program themselves. The normal suite runs them.
SANITIZE_LIMITS = StartLimitsTest|SignatureUnderLimitsTest
SANITIZE_SKIP = $(SANITIZE_LONG)|$(SANITIZE_NOT_COMPILED)|$(SANITIZE_LIMITS)

sanitize: sanitize-build
	@ctest --test-dir build-sanitize -L 'unit|integration' -E '$(SANITIZE_SKIP)' --output-on-failure -j $(TEST_JOBS) --no-tests=error

fuzz: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build build-sanitize --target fuzz-targets -j $(JOBS)
	@bash fuzz/run build-sanitize $(FUZZ_SECONDS) $(JOBS)

bench: build
	@for b in bench/*/run; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-release build-sanitize
