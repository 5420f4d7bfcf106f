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

# The display is checked before anything is built: without one there is nothing to show.
run:
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "no display: start it in a desktop session or under xvfb-run" >&2; exit 1; fi
	@$(MAKE) --no-print-directory build
	@exec $(BUILD)/app/kelvorn

# The window tests stay out of the sanitizer build: WebKit's processes are not
# built for it.
ifeq ($(SANITIZE),1)
CTEST_EXTRA := -LE ui
endif

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_EXTRA)

# The threaded parts of the projection under ThreadSanitizer.
# The suites whose code runs on several threads, each with its filter.
TSAN_TESTS ?= test_projection test_replay test_webview test_app test_desktop
TSAN_FILTER_test_projection = ParallelMap*:StreamMap*:LoadMany*
TSAN_FILTER_test_replay = Replay.*:Rebuild.*
TSAN_FILTER_test_webview = Webview.*
TSAN_FILTER_test_app = Lock.*:WorkerPool.*:ScriptedDialogs.*:Frame.*:Dialogs.*:Requests.*
TSAN_FILTER_test_desktop = LogCacheTest.*:Shutdown.*:Execute.*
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
