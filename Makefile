# The README's two commands are `make run` and `make test`; the rest are parts of them.
BUILD   ?= build
JOBS    ?= $(shell nproc)
PYTHON  := /usr/bin/python3
NETNS   := scripts/netns-run
# Instrumented builds (clang): AddressSanitizer with UndefinedBehaviorSanitizer
# (which also builds the fuzz harnesses), and ThreadSanitizer.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 30
# The Windows build (mingw-w64, see cmake/mingw-w64-x86_64.cmake) and wine,
# which runs it here with its state (a C: drive, a registry) in the build
# directory.
WIN_BUILD ?= build-windows
WINE_ENV = WINEPREFIX=$(abspath $(WIN_BUILD))/wine WINEDEBUG=-all
# The end-to-end suites the Windows node runs under wine: start-up and exit
# statuses, the control API, uploads from aiortc, Chromium and pion (pion
# itself runs under Linux), a peer that never brings SCTP up, links with a
# Linux node both ways, crash recovery, the misbehaving peers and clients
# that reach the code written for Windows (the hang-up watch, the header
# time limit), a storage directory deeper than MAX_PATH, and a full load of
# connections on a machine with many addresses. The stack's own suites
# (test_rtc_*) start no node.
WIN_E2E ?= tests/e2e/test_startup.py tests/e2e/test_control_api.py tests/e2e/test_sessions.py \
  tests/e2e/test_browser_upload.py tests/e2e/test_pion.py tests/e2e/test_dtls_without_sctp.py \
  tests/e2e/test_links.py tests/e2e/test_crash.py \
  tests/e2e/test_links_misbehaving.py tests/e2e/test_hostile.py tests/e2e/test_deep_storage.py \
  tests/e2e/test_many_addresses.py

.PHONY: deps build test unit e2e run bench clean test-asan test-tsan fuzz-smoke windows-deps windows test-windows bench-windows

# Only checks when everything is present, so every entry point runs it:
# a fresh machine needs nothing before `make run` or `make test`.
deps:
	scripts/install-deps

# A build directory counts as configured once CMake has generated its
# Makefile; a configure that failed leaves only a cache behind and so is
# simply run again.
$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps
	$(MAKE) $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	$(NETNS) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300
	$(PYTHON) -m pytest -q clients/python
	node --test $(wildcard clients/js/tests/*.test.mjs)

E2E = $(NETNS) $(PYTHON) -m pytest -q tests/e2e
e2e: build
	$(E2E)

# The end-to-end suite starts as soon as the programs it runs are built; the
# rest of the build (the unit tests, the benchmarks) and the fuzz harnesses'
# address build run at the lowest priority beside it, in the time it spends
# waiting on peers and emulated paths (a fresh clone took 16.5 minutes with
# everything one after the other). Then the unit suites and the harnesses.
test: deps
	$(MAKE) $(BUILD)/Makefile $(ASAN_BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target e2e_programs
	@{ nice -n 19 cmake --build $(BUILD) -j $(JOBS) && \
	   nice -n 19 cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers; } >$(BUILD)/beside-e2e.log 2>&1 & \
	  builds=$$!; $(E2E); suites=$$?; \
	  wait $$builds || { cat $(BUILD)/beside-e2e.log; exit 1; }; \
	  exit $$suites
	$(MAKE) unit fuzz-smoke

$(ASAN_BUILD)/Makefile:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_SANITIZE=address

$(TSAN_BUILD)/Makefile:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_SANITIZE=thread

# Every libFuzzer harness for FUZZ_SECONDS, from the seeds in tests/fuzz/corpus.
fuzz-smoke: deps
	$(MAKE) $(ASAN_BUILD)/Makefile
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzzers
	scripts/fuzz-run $(ASAN_BUILD) $(FUZZ_SECONDS)

# The unit and end-to-end suites against the address build.
test-asan: deps
	$(MAKE) $(ASAN_BUILD)/Makefile
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(NETNS) scripts/sanitized-run ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 600
	ZB_BUILD_DIR=$(ASAN_BUILD) $(NETNS) scripts/sanitized-run $(PYTHON) -m pytest -q tests/e2e

# Under ThreadSanitizer: the unit tests (the stack's in-process connection
# tests among them), then one upload and one link end to end.
test-tsan: deps
	$(MAKE) $(TSAN_BUILD)/Makefile
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target zbnode unit_tests
	$(NETNS) scripts/sanitized-run ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900
	ZB_BUILD_DIR=$(TSAN_BUILD) $(NETNS) scripts/sanitized-run $(PYTHON) -m pytest -q \
	  tests/e2e/test_sessions.py::test_upload_protocol_cases tests/e2e/test_links.py::test_two_gets_in_parallel

# The mingw-w64 toolchain, wine and the cross-built libraries; like deps,
# only a check once everything is there (the first run takes a while).
windows-deps:
	scripts/install-windows-deps

$(WIN_BUILD)/Makefile:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release

# build-windows/zbnode.exe: one file, linked statically, that loads only
# Windows' own DLLs.
windows: windows-deps
	$(MAKE) $(WIN_BUILD)/Makefile
	cmake --build $(WIN_BUILD) -j $(JOBS) --target zbnode
	scripts/check-windows-exe $(WIN_BUILD)/zbnode.exe

# The unit suite cross-built and run under wine, then the end-to-end suites
# of WIN_E2E against zbnode.exe under wine (ZB_WINDOWS_NODE is the switch in
# tests/e2e/nodeproc.py); the Linux build supplies the other node of links.
# scripts/wine-run starts wine's server inside the test namespace (and
# makes a fresh prefix there rather than in a test's time limit).
test-windows: windows build
	cmake --build $(WIN_BUILD) -j $(JOBS) --target unit_tests
	$(WINE_ENV) $(NETNS) scripts/wine-run ctest --test-dir $(WIN_BUILD) --output-on-failure --timeout 900
	$(WINE_ENV) ZB_WINDOWS_NODE=$(abspath $(WIN_BUILD))/zbnode.exe $(NETNS) scripts/wine-run \
	  $(PYTHON) -m pytest -q -rs $(WIN_E2E)

# The upload benchmark with the Windows node under wine beside the Linux
# node, in one run.
bench-windows: windows build
	$(WINE_ENV) ZB_WINDOWS_NODE=$(abspath $(WIN_BUILD))/zbnode.exe $(NETNS) scripts/wine-run \
	  $(BUILD)/bench/bench_upload

# The demo: the agent starts nodes a and b and prints the address of its page.
run: build
	$(PYTHON) examples/demo-agent/agent.py

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] || continue; echo "# $$(basename $$b)"; $(NETNS) $$b || exit 1; done
	@for m in bench/*.mjs; do [ -f "$$m" ] || continue; echo "# $$(basename $$m)"; $(NETNS) node $$m $(BUILD) || exit 1; done

clean:
	rm -rf $(BUILD)
