# The README's commands. CMake does the real work; this file only names the steps.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
SANITIZE ?= 0
JOBS     ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD := $(BUILD)-asan
CMAKE_EXTRA := -DKELVORN_SANITIZE=ON
endif

.PHONY: deps configure build run test tsan bench fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/app/kelvorn ]; then exec $(BUILD)/app/kelvorn; \
	else echo "kelvorn: the core library and its tests are built; the desktop application is not built yet."; fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The threaded parts of the projection under ThreadSanitizer.
# The suites whose code runs on several threads, each with its filter.
TSAN_TESTS ?= test_projection test_replay test_desktop
TSAN_FILTER_test_projection = ParallelMap*:StreamMap*:LoadMany*
TSAN_FILTER_test_replay = Replay.*:Rebuild.*
TSAN_FILTER_test_desktop = LogCacheTest.*:Shutdown.*:Execute.*:Firsts.EightCallers*
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	@$(foreach t,$(TSAN_TESTS),TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/$(t) --gtest_filter='$(TSAN_FILTER_$(t))' || exit 1;)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORN_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target benchmarks
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKELVORN_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@for f in build-fuzz/fuzz/fuzz_*; do [ -x "$$f" ] && "$$f" -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 || exit 1; done

clean:
	rm -rf build build-asan build-bench build-fuzz
