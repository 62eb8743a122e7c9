# The two commands of the README: `make run` and `make test`.
# Build folders: build/asan (tests), build/release (run, programs, bench), build/fuzz, build/tsan.
# `make programs`: the release programs and libraries (what `make run` needs, the tools, Orvexlib).
# `make tsan`: the test programs labelled tsan, built and run under ThreadSanitizer.
# `make cases`: every case of the programs that `make test` runs whole, each in its own process
# (label per-case; about twice the time of the whole runs), in build/asan.
# `make soak`: the network kit's soak test (ctest label kit-soak, about a minute) in build/tsan.
# `make netload`: the load test's five scenarios, the lossy joins and the list service under a forged
# flood (ctest label netload, some minutes)
# in build/asan.
# `make fuzz`: every libFuzzer target (clang, build/fuzz) for FUZZ_SECONDS each (FUZZ_TARGETS: only
# those). `make fuzz-smoke`: the same build, each target run FUZZ_SMOKE_SECONDS on its seeds (CI's
# lane: a target that no longer builds, or aborts at once, fails it). `make fuzz-long`: every target
# (FUZZ_TARGETS: only those) FUZZ_LONG_SECONDS each; each corpus is kept in build/fuzz/corpus.
# `make lab-test`: the network lab's tests (labels lab, in `make test` too, and lab-long, kept out
# of it): computers in network namespaces made by tools/netlab, as root.
# `make reliability`: only the game started on damaged copies of the demo pack, every file it reads
# at start and its first screens, each empty, cut short and with a lying header (ctest labels
# reliability and reliability-full, about twenty minutes on two cores) in build/asan;
# `make test` runs the first and last file of each kind (label reliability, a few minutes).

JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_LONG_SECONDS ?= 600
GEN          := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
TEST_ENV     := SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy MURK_PRESENT_WAIT=0 MURK_DP_LAN=0 MURK_PORT_MAPPING=0
# Tests that mostly wait (peers, timers) run in WAIT_SLOTS slots beside the JOBS that compute
# (each test's lane: cmake/md_helpers.cmake).
WAIT_SLOTS   ?= 2
LANES        = printf '{"version":{"major":1,"minor":0},"local":[{"cpus":[{"id":"0","slots":%d}],"waits":[{"id":"0","slots":%d}]}]}\n' $(JOBS) $(WAIT_SLOTS) > $(1)/lanes.json
LANE_ARGS    = -j $$(( $(JOBS) + $(WAIT_SLOTS) )) --resource-spec-file lanes.json

.PHONY: all deps run programs install deb package-test test cases bench fuzz fuzz-smoke fuzz-long tsan soak netload lab-test reliability clean cfg-release cfg-asan cfg-tsan cfg-fuzz

all: test

deps:
	@tools/install-deps

define configure
	@test -f build/$(1)/CMakeCache.txt || cmake -S . -B build/$(1) $(GEN) $(2)
endef

cfg-release: deps
	$(call configure,release,-DCMAKE_BUILD_TYPE=Release -DMD_BENCH=ON -DMD_TESTS=OFF)

cfg-asan: deps
	$(call configure,asan,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DMD_SANITIZE=address)

cfg-tsan: deps
	$(call configure,tsan,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DMD_SANITIZE=thread)

cfg-fuzz: deps
	$(call configure,fuzz,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMD_FUZZ=ON -DMD_TESTS=OFF)

run: cfg-release
	cmake --build build/release -j $(JOBS) --target md_run_deps
	tools/run-game build/release

programs: cfg-release
	cmake --build build/release -j $(JOBS) --target md_programs

test: cfg-asan
	cmake --build build/asan -j $(JOBS)
	$(call LANES,build/asan)
	cd build/asan && $(TEST_ENV) ctest --output-on-failure -LE "netload|reliability-full|per-case|lab-long" $(LANE_ARGS) --timeout 600

cases: cfg-asan
	cmake --build build/asan -j $(JOBS)
	$(call LANES,build/asan)
	cd build/asan && $(TEST_ENV) ctest --output-on-failure -L per-case $(LANE_ARGS) --timeout 600

tsan: cfg-tsan
	cmake --build build/tsan -j $(JOBS) --target md_tsan_tests
	cd build/tsan && $(TEST_ENV) ctest --output-on-failure -L tsan -LE per-case --no-tests=ignore -j $(JOBS)

soak: cfg-tsan
	cmake --build build/tsan -j $(JOBS) --target test_netkit_soak
	cd build/tsan && $(TEST_ENV) ctest --output-on-failure -L kit-soak

netload: cfg-asan
	cmake --build build/asan -j $(JOBS) --target test_netload test_netload_joins test_netload_step test_netload_jitter test_netkit_frag test_net_list_flood_socket
	cd build/asan && $(TEST_ENV) ctest --output-on-failure -L netload

lab-test: cfg-asan
	cmake --build build/asan -j $(JOBS) --target md_lab_tests
	cd build/asan && $(TEST_ENV) ctest --output-on-failure -L "^lab" --timeout 900

reliability: cfg-asan
	cmake --build build/asan -j $(JOBS) --target test_shell_reliability test_shell_reliability_full
	cd build/asan && $(TEST_ENV) ctest --output-on-failure -L reliability -j $(JOBS) --timeout 600

# Every benchmark, then bench/mdserver_cpu.py (the server's CPU with its world against --no-world),
# then each goal's line again (figure, reference, ratio in CPU and wall time).
# The whole game runs on the cores MD_BENCH_CPUS names (2,3); BENCH_LOG keeps the lines.
BENCH_LOG ?= build/release/bench.log
bench: cfg-release
	cmake --build build/release -j $(JOBS)
	@set -e; log=$(BENCH_LOG); : > $$log; \
	for b in build/release/bin/bench_*; do \
	  args=; case $$b in *bench_game_cpu) args="goals 3";; esac; \
	  echo "== $$b $$args" | tee -a $$log; MURK_DP_LAN=0 $$b $$args 2>&1 | tee -a $$log; done; \
	echo "== bench/mdserver_cpu.py build/release/bin" | tee -a $$log; \
	bench/mdserver_cpu.py build/release/bin 2>&1 | tee -a $$log; \
	echo "== goals"; grep -i "goal" $$log

fuzz: cfg-fuzz
	cmake --build build/fuzz -j $(JOBS)
	tools/run-fuzzers build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: cfg-fuzz
	cmake --build build/fuzz -j $(JOBS)
	tools/run-fuzzers build/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz-long: cfg-fuzz
	cmake --build build/fuzz -j $(JOBS)
	tools/run-fuzzers build/fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build

# `make install`: the release programs, the demo pack, desktop entry, icons, AppStream data, manual
# pages and the server's unit under PREFIX (default /usr/local), into DESTDIR when given.
# `make deb`: the package murkdepth in build/release/package/. `make package-test`: that package
# unpacked into an empty folder, validated, and the game started from there (tools/package-test).
PREFIX ?= /usr/local

install: programs
	cmake --build build/release -j $(JOBS) --target md_dist_files
	cmake --install build/release --prefix $(PREFIX)

deb: programs
	cmake --build build/release -j $(JOBS) --target md_dist_files mkshot
	rm -rf build/release/package
	cd build/release && cpack -G DEB

package-test: deb
	tools/package-test build/release
