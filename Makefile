# The README's commands. CMake does the real work; this file only names the steps.
BUILD    ?= build
TYPE     ?= RelWithDebInfo
SANITIZE ?= 0
JOBS     ?= $(shell nproc)

# The AddressSanitizer tree is compiled by clang: with GCC's
# UndefinedBehaviorSanitizer an unoptimised file takes twice as long.
ASAN_COMPILERS := -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang

ifeq ($(SANITIZE),1)
BUILD := $(BUILD)-asan
CMAKE_EXTRA := -DKELVORN_SANITIZE=ON $(ASAN_COMPILERS)
endif

.PHONY: deps configure build run test tsan tsan-build bench fuzz sanitize-readers sanitize-readers-build clean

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

# A few failed tests are run once more, one at a time, before the run is called
# failed: on a loaded machine a window or timing test can miss a wait once. A
# fault fails both runs, and the first run's output stays above, so a test that
# needed its second run is still seen. Many failures are not run again.
#
# Most tests spend their time waiting (on a daemon, a socket, a file's sync, a
# process starting): at -j JOBS the cores stay two-thirds idle, so ctest runs
# three tests per core, and at most six more than there are cores: on a large
# machine forty-odd tests at once leave the daemon suites' own processes too
# little time. The browsers and windows do work the whole time: they take one
# of JOBS "cpu" slots each (their RESOURCE_GROUPS), so no more of them run at
# once than there are cores.
RERUN_AT_MOST ?= 3
TEST_JOBS ?= $(shell j=$(JOBS); t=$$((3 * j)); [ $$t -gt $$((j + 6)) ] && t=$$((j + 6)); echo $$t)
test: build
	@printf '{"version":{"major":1,"minor":0},"local":[{"cpu":[{"id":"cores","slots":%d}]}]}\n' $(JOBS) \
	  >$(BUILD)/cpu-resources.json
	@cd $(BUILD) && { ctest --output-on-failure -j $(TEST_JOBS) --resource-spec-file cpu-resources.json $(CTEST_EXTRA) || { \
	  failed=$$(wc -l < Testing/Temporary/LastTestsFailed.log); \
	  [ "$$failed" -le $(RERUN_AT_MOST) ] || exit 1; \
	  echo "make test: running the $$failed failed test(s) once more: $$(cut -d: -f2 Testing/Temporary/LastTestsFailed.log | tr '\n' ' ')"; \
	  ctest --output-on-failure --rerun-failed $(CTEST_EXTRA) && \
	  echo "make test: every test passed, $$failed of them only on a second run"; }; }

# Under ThreadSanitizer: every test binary whose code starts threads (its own
# or the code it tests), whole. One line each, so a new threaded suite adds its
# line; "test_x=Filter*" runs only the named suites of test_x.
TSAN_TESTS :=
TSAN_TESTS += test_base
TSAN_TESTS += test_bounded_process
TSAN_TESTS += test_desktop
TSAN_TESTS += test_eventlog
TSAN_TESTS += test_export
TSAN_TESTS += test_hamlib
TSAN_TESTS += test_hamlib_io
TSAN_TESTS += test_field
TSAN_TESTS += test_logbooks
TSAN_TESTS += test_lookup
TSAN_TESTS += test_membership
TSAN_TESTS += test_net
# The receiver crash check forks a child that starts threads, which ThreadSanitizer ends.
TSAN_TESTS += test_network=-IntegrationReceiverCrash.*
TSAN_TESTS += test_programs
TSAN_TESTS += test_projection
TSAN_TESTS += test_relay_node
# Two attack rows time the relay against its budget with the real program
# (a 2 s silence limit, a flood that must reach the budget while it is pushed),
# which a sanitizer's slowdown does not leave them; every other relay test runs
# under the sanitizers, and those two in the ordinary tree.
RELAY_TIMED_ROWS := Attack.ASenderPausedPastTheBudgetIsNotClosedAsSilentAndGoesOnOnceItsReaderReads:Attack.OneByteDataFramesAreHeldToTheBudgetWithTheirRecords
TSAN_TESTS += test_relay_server=-$(RELAY_TIMED_ROWS)
TSAN_TESTS += test_qrz
TSAN_TESTS += test_eqsl
TSAN_TESTS += test_lotw
TSAN_TESTS += test_purge
TSAN_TESTS += test_qsl_file=Parse.*:PreviewFile.*
TSAN_TESTS += test_replay
TSAN_TESTS += test_rig
TSAN_TESTS += test_rotor
TSAN_TESTS += test_wsjtx=-Netns*
TSAN_TESTS += test_secure_store
TSAN_TESTS += test_store
TSAN_TESTS += test_sync
TSAN_TESTS += test_webview
TSAN_TESTS += test_app_secrets
TSAN_TESTS += fuzz_replay_threads
TSAN_TESTS += test_app=Lock.*:WorkerPool.*:ScriptedDialogs.*:Frame.*:Dialogs.*:Requests.*:TestHold.*:FieldRows.*:SpotRows.*:SavePackage.*
tsan_binary = $(firstword $(subst =, ,$(1)))
# The ThreadSanitizer binaries are built apart (tsan-build), so that CI can build
# them while the other tests run, and then run JOBS at a time.
tsan-build: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),$(call tsan_binary,$(t)))
tsan: tsan-build
	@scripts/sanitizer-run ThreadSanitizer $(JOBS) build-tsan $(foreach t,$(TSAN_TESTS),'$(t)')

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORN_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS) --target benchmarks
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# libFuzzer over each target's corpus in fuzz/corpus/<target>, which it grows
# with what it finds; FUZZ_PARALLEL targets at a time. A crash's input is left in
# build-fuzz/crashes/; minimised (-minimize_crash=1), it belongs in the
# target's corpus beside the fix.
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKELVORN_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@mkdir -p build-fuzz/crashes build-fuzz/logs
	@ls fuzz/corpus | xargs -P $(FUZZ_PARALLEL) -I{} sh -c 'dict=fuzz/{}.dict; \
	  build-fuzz/fuzz/fuzz_{} fuzz/corpus/{} -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
	    -artifact_prefix=build-fuzz/crashes/{}- $$([ -f $$dict ] && echo -dict=$$dict) >build-fuzz/logs/{}.log 2>&1 \
	  && echo "fuzz {}: $$(grep -o "Done [0-9]* runs" build-fuzz/logs/{}.log)" \
	  || { tail -n 40 build-fuzz/logs/{}.log; echo "fuzz {}: FAILED"; exit 255; }'

# The readers of outside input under AddressSanitizer and UndefinedBehaviorSanitizer
# (fatal): the fuzz corpora's replay and the parser and network suites, in a
# tree that builds only the libraries they need.
SANITIZE_READERS := fuzz_replay test_network test_adif test_wsjtx test_cabrillo test_json test_yaml test_relay_route
# Peers', services' and files' input read by the other suites: the sync and the
# Internet route, the confirmation and lookup services, the station's daemons,
# programs and rules, and the files the program writes and reads back.
SANITIZE_READERS += test_sync test_relay_node test_relay_server test_qrz test_lotw test_eqsl
SANITIZE_READERS += test_rig test_rotor test_hamlib test_hamlib_io test_lookup test_programs test_rules
SANITIZE_READERS += test_export test_backup test_recovery test_claim test_claim_store test_qsl_file
SANITIZE_READERS += test_update test_catalog test_published test_basemap test_http test_heard test_spotting
SANITIZE_READERS += test_shared_records test_pairing_bonjour
# Built apart (sanitize-readers-build), so that CI can build the tree while the
# ThreadSanitizer binaries run.
sanitize-readers-build: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_SANITIZE=ON $(ASAN_COMPILERS) >/dev/null
	@cmake --build build-asan -j $(JOBS) --target $(SANITIZE_READERS)
# The suites run JOBS at a time, the longest first; the network suite, as long
# as all the others together, in two shards.
# The comparison of 100,000 contacts beside a writer reads nothing the other
# comparison tests do not, at a size the unoptimised tree does not finish in
# its time: it runs in the ordinary tree.
SANITIZE_READER_RUNS := test_network=-Netns*@1/2 test_network=-Netns*@2/2 test_relay_server=-Netns*:$(RELAY_TIMED_ROWS) \
  test_qrz=-Netns*:IntegrationLongComparison.* \
  $(foreach t,$(filter-out test_network test_relay_server test_qrz,$(filter test_%,$(SANITIZE_READERS))),$(t)=-Netns*)
sanitize-readers: sanitize-readers-build
	@cd build-asan && ctest -j $(JOBS) --output-on-failure -L fuzz
	@scripts/sanitizer-run AddressSanitizer $(JOBS) build-asan $(foreach t,$(SANITIZE_READER_RUNS),'$(t)')

clean:
	rm -rf build build-asan build-bench build-fuzz build-tsan
