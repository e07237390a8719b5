# Entry points for people and CI. `make demo` sets up, builds and runs an
# example; `make test` sets up, builds and runs the whole suite.
BUILD ?= build
ASAN_BUILD ?= build-asan
STRESS_BUILD ?= build-stress
JOBS ?= 2

.PHONY: setup configure build demo test sanitize stress clean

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

# The sanitizer options hold for the build too: test discovery runs the unit
# test binary at build time.
sanitize: export ASAN_OPTIONS = detect_leaks=0:detect_stack_use_after_return=0:abort_on_error=0
sanitize: export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
sanitize: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVI_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

stress: setup
	cmake -S . -B $(STRESS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVI_GC_STRESS=ON
	cmake --build $(STRESS_BUILD) -j $(JOBS)
	ctest --test-dir $(STRESS_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(STRESS_BUILD)
