# Entry points for people and CI. `make demo` sets up, builds and runs an
# example; `make test` sets up, builds and runs the whole suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
STRESS_BUILD ?= build-stress
AARCH64_BUILD ?= build-aarch64
LIBCXX_BUILD ?= build-libcxx
JOBS ?= 2

.PHONY: setup setup-ports configure build demo test sanitize fuzz-smoke stress test-aarch64 test-libcxx clean

setup:
	@sh scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the command itself, not the test programs.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target rirerede
	$(BUILD)/rirerede examples/hello.orvi

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Options every sanitized run uses, the build included (test discovery runs
# the unit test binary). Leaks are the collector's business; locals must stay
# on the real stack, where the collector scans them.
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:abort_on_error=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
FUZZ_SECONDS ?= 45

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, built with
# clang so that the same build also holds the libFuzzer targets; the kept
# fuzz regression inputs are part of the suite.
sanitize: setup
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DORVI_SANITIZE=ON -DORVI_FUZZ=ON
	$(SAN_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# A short run of each fuzz target of the sanitizer build (after `sanitize`).
fuzz-smoke:
	fuzz/run.sh $(ASAN_BUILD) parse -max_total_time=$(FUZZ_SECONDS)
	fuzz/run.sh $(ASAN_BUILD) eval -max_total_time=$(FUZZ_SECONDS)

# The suite with the collector running every few allocations (ORVI_GC_STRESS),
# under the sanitizers too, so that a value held only where the collector
# cannot see it shows in the tests, and with every register an instruction
# reads checked to hold a value (ORVI_CHECK_REGISTERS). Built with clang as
# well: gcc's sanitized frames are so large that the deep-recursion cases run
# out of the stack budget.
stress: setup
	CC=clang CXX=clang++ cmake -S . -B $(STRESS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVI_GC_STRESS=ON \
		-DORVI_SANITIZE=ON -DORVI_CHECK_REGISTERS=ON
	$(SAN_ENV) cmake --build $(STRESS_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(STRESS_BUILD) --output-on-failure -j $(JOBS)

# The packages of the two port builds below, installed when missing: the
# cross compiler and the arm64 libraries (the arm64 architecture is added to
# dpkg for them), libc++ and GoogleTest's sources to build it with.
PORT_PACKAGES = g++-aarch64-linux-gnu libgc-dev:arm64 libgtest-dev:arm64 libedit-dev:arm64 libc++-dev libc++abi-dev googletest

setup-ports: setup
	@sh scripts/setup.sh $(PORT_PACKAGES)

# The whole suite cross-built for AArch64 and run under qemu-aarch64 (see
# cmake/aarch64-linux-gnu.cmake); the tests that cannot run there, or parts
# of them, are listed with their reasons at the end.
test-aarch64: setup-ports
	cmake -S . -B $(AARCH64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure -j $(JOBS)
	@python3 tests/list_skipped.py $(AARCH64_BUILD)

# The whole suite built with clang and libc++, the toolchain of Termux (see
# cmake/clang-libcxx.cmake).
test-libcxx: setup-ports
	cmake -S . -B $(LIBCXX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake
	cmake --build $(LIBCXX_BUILD) -j $(JOBS)
	ctest --test-dir $(LIBCXX_BUILD) --output-on-failure -j $(JOBS)
	@python3 tests/list_skipped.py $(LIBCXX_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(STRESS_BUILD) $(AARCH64_BUILD) $(LIBCXX_BUILD)
