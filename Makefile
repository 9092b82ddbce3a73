# Two commands do all the set-up on a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

BUILD       = build
BUILD_ASAN  = build-asan
BUILD_TSAN  = build-tsan
BUILD_FUZZ  = build-fuzz

.PHONY: all deps deps-programs deps-fuzz configure configure-programs build programs service-program \
        desktop-program test test-normal test-asan tsan fuzz run desktop bench clean

all: build

# Everything the tests and benchmarks need too.
deps:
	@scripts/install-deps

# What building the two programs needs, no test toolchain.
deps-programs:
	@scripts/install-deps programs

# The build folder with the tests and benchmarks (a folder that
# `make programs` made without them is configured again with them).
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || ! grep -q '^KELVO_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	    cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TESTS=ON -DKELVO_BENCH=ON; \
	fi

# The build folder for the programs: made without tests when new; one that
# has them keeps them.
configure-programs: deps-programs
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	    cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF; \
	fi

$(BUILD_ASAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON -DKELVO_BENCH=OFF

$(BUILD_TSAN)/build.ninja: | deps
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TSAN=ON -DKELVO_BENCH=OFF

deps-fuzz:
	@scripts/install-deps fuzz

$(BUILD_FUZZ)/build.ninja: | deps-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DKELVO_FUZZ=ON -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF

# Everything: the programs, the tests and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The two programs alone (no tests, no benchmarks), with only the packages
# they need. Configuring the build folder places the default Settings.ini
# beside them.
SERVICE_PROGRAM = Kelvo_Quintar_Interface_Service
DESKTOP_PROGRAM = Kelvo_Quintar_Interface

programs: configure-programs
	cmake --build $(BUILD) -j $(JOBS) --target $(SERVICE_PROGRAM) $(DESKTOP_PROGRAM)

service-program: configure-programs
	cmake --build $(BUILD) -j $(JOBS) --target $(SERVICE_PROGRAM)

desktop-program: configure-programs
	cmake --build $(BUILD) -j $(JOBS) --target $(DESKTOP_PROGRAM)

# Every test, in a normal build and in an AddressSanitizer + UBSan build.
test: test-normal test-asan

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The tests under ThreadSanitizer (not run by CI).
tsan: $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan-suppressions.txt ctest --output-on-failure -j $(JOBS)

# libFuzzer targets, each for FUZZ_SECONDS (default 300).
FUZZ_SECONDS ?= 300
fuzz: $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	@set -e; for f in $(BUILD_FUZZ)/fuzz/fuzz_*; do \
	    [ -x "$$f" ] || continue; \
	    echo "== $$f"; mkdir -p $(BUILD_FUZZ)/corpus/$$(basename $$f); \
	    $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(BUILD_FUZZ)/corpus/$$(basename $$f) fuzz/seeds/$$(basename $$f); \
	done

bench: build
	@set -e; for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && $$b; done

# Builds the service alone and starts it in the foreground with the build
# folder's Settings.ini: the common documents folder is pointed at a folder
# that does not exist, so the program folder's file is the one read.
run: service-program
	cd $(BUILD) && KELVO_COMMON_DOCUMENTS="$(CURDIR)/$(BUILD)/no-common-documents" \
	    ./service/$(SERVICE_PROGRAM)

# The desktop window alone, the same way.
desktop: desktop-program
	cd $(BUILD) && KELVO_COMMON_DOCUMENTS="$(CURDIR)/$(BUILD)/no-common-documents" \
	    ./desktop/$(DESKTOP_PROGRAM)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
