# make run   - install what is missing, build, and run the service here
# make test  - install what is missing, build with warnings as errors, and run
#              every test, clang's thread-safety check of the service lock too
#              (what CI runs)
# make package - build the Debian package into $(BUILD)/package
# make bench - build and run the benchmarks
# make fuzz  - fuzz the request decoder for a minute (clang's libFuzzer)
BUILD ?= build
JOBS ?= 2

.PHONY: setup build run test package bench fuzz

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var/tmp var/spool var/log
	exec $(BUILD)/bin/tts

test: setup
	cmake -S . -B $(BUILD) -G Ninja -DTTS_WERROR=ON -DTTS_THREAD_SAFETY_CHECK=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

package: build
	cmake --build $(BUILD) --target package

bench:
	@scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	scripts/bench.sh $(BUILD)

fuzz:
	@scripts/setup.sh --bench
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target payload_json_fuzz
	mkdir -p build-fuzz/corpus
	build-fuzz/bin/payload_json_fuzz -max_total_time=60 build-fuzz/corpus
