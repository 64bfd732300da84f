# SPDX-License-Identifier: MIT
# make run   - install what is missing, build the service and its engines, and
#              run the service here; make run PORT=8081 serves another port
#              (from var/port-8081, a working directory of its own; no
#              tracked file changes)
# make build - install what is missing, build the service and its engines
# make test  - install what is missing (setup.sh --test), build everything with
#              warnings as errors, and run
#              every test, clang's thread-safety check of every lock too;
#              then the suite again, built with ASan and UBSan
#              (scripts/test_sanitized.sh). This is what CI runs.
# make package - build the Debian package into $(BUILD)/package; its Maintainer
#              field: make package MAINTAINER="Name <address>"
# make systemd-test - install the package into a Debian root and check it
#              there under a running systemd (systemd-nspawn): not part of
#              make test: making the root takes minutes and needs Debian's archive
# make bench - build and run the benchmarks
# make fuzz  - run each fuzz target (clang's libFuzzer) for FUZZ_SECONDS
BUILD ?= build
JOBS ?= 2
# Compiler cache (installed by setup.sh): a rebuild of unchanged sources in
# this checkout takes seconds.
export CCACHE_BASEDIR := $(CURDIR)
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
MAINTAINER_FLAG = $(if $(MAINTAINER),-DTTS_MAINTAINER="$(MAINTAINER)")
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = payload_json_fuzz config_yaml_fuzz http_range_fuzz router_path_fuzz log_format_fuzz ssml_text_fuzz

.PHONY: setup build run test package systemd-test bare-test bench fuzz

setup:
	@scripts/setup.sh

# var/ holds what config/config.yaml has the service write (scratch, spool
# and log files), so that build/bin/tts runs from here once built.
build: setup
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(MAINTAINER_FLAG)
	cmake --build $(BUILD) -j $(JOBS) --target tts engines
	mkdir -p var/tmp var/spool var/log

run: build
	$(if $(PORT),exec scripts/run_port.sh $(PORT) $(BUILD),exec $(BUILD)/bin/tts)

test:
	@scripts/setup.sh --test
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) -DTTS_TESTS=ON -DTTS_WERROR=ON -DTTS_THREAD_SAFETY_CHECK=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600; \
	  status=$$?; scripts/skipped.sh $(BUILD); exit $$status
	JOBS=$(JOBS) scripts/test_sanitized.sh build-asan

package:
	@scripts/setup.sh --package
	cmake -S . -B $(BUILD) -G Ninja $(LAUNCHER) $(MAINTAINER_FLAG)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target package

systemd-test: package
	@scripts/setup.sh --systemd-test
	scripts/systemd_test.sh $(BUILD)

# The README's two commands in a bare Debian root (debootstrap): times,
# packages installed, no unit enabled; BARE_TEST_ARGS=--test for make test too.
bare-test:
	@scripts/setup.sh --systemd-test
	scripts/bare_root_test.sh $(BARE_TEST_ARGS)

bench:
	@scripts/setup.sh --bench
	cmake -S . -B $(BUILD) -G Ninja -DTTS_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/bench.sh $(BUILD)

# New inputs go to build-fuzz/corpus/<target>, failures to build-fuzz/crashes;
# the seeds in fuzz/corpus/<target> are only read.
fuzz:
	@scripts/setup.sh --bench
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTTS_TESTS=ON -DTTS_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	mkdir -p build-fuzz/crashes
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  build-fuzz/bin/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/crashes/$$t- build-fuzz/corpus/$$t fuzz/corpus/$$t; \
	done
