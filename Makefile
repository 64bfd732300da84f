# make run   - install what is missing, build, and run the service here
# make test  - install what is missing, build, and run every test
# make bench - build and run the benchmarks
BUILD ?= build
JOBS ?= 2

.PHONY: setup build run test bench fuzz

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p var/tmp var/spool var/log
	exec $(BUILD)/bin/tts

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench:
	@scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	scripts/bench.sh $(BUILD)
