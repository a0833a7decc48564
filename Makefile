# Thin wrapper over CMake. `make run` and `make test` do all set-up on a
# fresh Debian machine (packages through scripts/install-deps).
#
#   make run        build and run the bot with the caller's environment
#   make test       every check: plain, ASan+UBSan, TSan and fuzz builds
#   make bench      build and run the benchmarks (Release)
#
# Warnings are errors in the check builds only (TARNWICK_WERROR), each in a
# build directory of its own, so `make run` still builds with a compiler that
# warns about something new.

JOBS ?= $(shell nproc)
# Most tests wait on sockets, child processes and timers rather than compute,
# and two of them wait a whole minute: run many at once even on few cores.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)
CMAKE := cmake -G Ninja -Wno-dev --log-level=WARNING
CTEST := ctest --output-on-failure --timeout 300 -j$(TEST_JOBS)
# ASLR with the kernel's high entropy breaks ThreadSanitizer's memory map.
TSAN_RUN := setarch $(shell uname -m) -R

.PHONY: run test deps build check-plain check-sanitize check-thread check-fuzz bench

deps:
	@./scripts/install-deps

build: deps
	@$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNWICK_WERROR=OFF
	@cmake --build build --parallel $(JOBS)

run: build
	@./build/tarnwick

test: check-plain check-sanitize check-thread check-fuzz

check-plain: deps
	@$(CMAKE) -S . -B build-check -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNWICK_WERROR=ON
	@cmake --build build-check --parallel $(JOBS)
	$(CTEST) --test-dir build-check

check-sanitize: deps
	@$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON \
	  -DTARNWICK_SANITIZE=address,undefined -DTARNWICK_BENCH=OFF
	@cmake --build build-asan --parallel $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir build-asan

check-thread: deps
	@$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON \
	  -DTARNWICK_SANITIZE=thread -DTARNWICK_BENCH=OFF
	@cmake --build build-tsan --parallel $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_RUN) $(CTEST) --test-dir build-tsan

check-fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=ON
	@cmake --build build-fuzz --parallel $(JOBS)
	./scripts/run-fuzzers build-fuzz

bench: deps
	@$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release
	@cmake --build build-release --parallel $(JOBS)
	./scripts/run-benchmarks build-release
