# `make run` sets the machine up, builds and starts the program; `make test` sets it up,
# builds and runs every test. Build folders live under build/.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: setup setup-tools run test test-parts build-core check-core test-core build-thread check-thread test-thread test-ui test-e2e bench clean

# What building and running need; `make test` adds the test peers and tools.
setup:
	@scripts/setup

# Everything the tests need but the test engine: `make test` builds that beside the core.
setup-tools:
	@scripts/setup --tests --without-engine

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_TESTS=OFF

run: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@if [ -x build/release/desktop/tovo-code ]; then exec build/release/desktop/tovo-code; \
	else echo "Ядро собрано; окна у программы пока нет."; fi

build/address/build.ninja:
	cmake -S . -B build/address $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE=address

build/thread/build.ninja:
	cmake -S . -B build/thread $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE=thread -DTOVO_DESKTOP=OFF

# The llama-server the engine tests run is built once per machine (outside the clone), beside
# the core: on a fresh machine the two builds share the cores, later runs find it built.
build-core: build/address/build.ninja
	@mkdir -p build
	@scripts/llama-server >build/llama-server.log 2>&1 & peer=$$!; \
	cmake --build build/address -j $(JOBS); built=$$?; \
	if ! wait $$peer; then cat build/llama-server.log; exit 1; fi; \
	exit $$built

# The page's browsers and the program's windows race a busy machine now and then, so a test
# that fails runs once more; the log keeps the first failure's output, to be read even when the
# second run passes, and the last lines name every test that needed its second run, so one
# that passes only on its repeat is still seen (a test skipped here, such as one that needs
# root, ran once and is not among them); the status is ctest's own. The
# thread-sanitizer run does not repeat: a race it reports is a failure.
check-core:
	@cd build/address && status=0; \
	ctest --output-on-failure --repeat until-pass:2 -j $(JOBS) --output-log ctest-run.log || status=$$?; \
	awk '/Test +#[0-9]+: [^ ]+ .*\*\*\*/ && !/\*\*\*Skipped/ && !/\*\*\*Not Run/ { name = $$0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name); \
	  if (!(name in runs)) order[++count] = name; runs[name]++ } \
	  END { if (!count) { print "No test needed a second run"; exit } \
	    print "Tests that needed a second run:"; \
	    for (i = 1; i <= count; i++) printf "  %s: %s\n", order[i], (runs[order[i]] > 1 ? "failed again" : "passed the second time") }' ctest-run.log; \
	exit $$status

test-core: build-core
	$(MAKE) check-core

build-thread: build/thread/build.ninja
	cmake --build build/thread -j $(JOBS)

# GCC 12's ThreadSanitizer fails under high mmap randomisation: run it with setarch -R.
check-thread:
	cd build/thread && TSAN_OPTIONS=suppressions=$(CURDIR)/core/tests/tsan.supp setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS)

test-thread: build-thread
	$(MAKE) check-thread

# The page's own logic (vitest); its packages come from scripts/setup.
test-ui:
	cd ui && npm test

# The page in headless Chromium over the real core (also run by check-core's CTest).
test-e2e: build/address/build.ninja
	cmake --build build/address -j $(JOBS) --target tovo_e2e_server && cd build/address && ctest --output-on-failure -j $(JOBS) -L page_e2e

# The parts of a run share the machine so that its cores do not idle:
# - the two builds are set up side by side, and the page's own tests run beside the core's build;
# - most of the core's tests wait on peers, browsers and timers rather than on the processor,
#   so the thread-sanitizer build compiles at low priority beside them, and already beside the
#   core's build where the memory holds both builds' compilers (about a gigabyte each); its
#   tests start as soon as it is done, beside the end of the core's tests. Their output follows
#   the core's.
# Every part runs even when an earlier one fails, so one run shows all failures. Each part runs
# cut off from every network but this machine's own, and fails when a test looked up a name
# outside it (tests/offline/run; the names are kept in build/outside-names-*.txt).
OFFLINE = TOVO_OFFLINE_NAMES=$(CURDIR)/build/outside-names-$(1).txt tests/offline/run
THREAD_PART = (nice -n 10 cmake --build build/thread -j $(JOBS) >build/thread-build.log 2>&1 || \
	{ cat build/thread-build.log; exit 1; }; $(call OFFLINE,thread) $(MAKE) check-thread) >build/thread.log 2>&1
# The whole run is contained (tests/contain): when it ends, or is ended from outside (SIGTERM,
# Ctrl+C, a time limit's SIGKILL), nothing it started, builds and tests alike, runs on.
test: setup-tools
	@tests/contain $(MAKE) --no-print-directory test-parts

test-parts:
	@$(MAKE) -j2 -O build/address/build.ninja build/thread/build.ninja
	@status=0; thread=""; \
	if awk -v jobs=$(JOBS) '/^MemAvailable:/ { exit !($$2 > jobs * 2400000) }' /proc/meminfo; then \
	  $(THREAD_PART) & thread=$$!; \
	fi; \
	$(call OFFLINE,ui) $(MAKE) test-ui >build/test-ui.log 2>&1 & ui=$$!; \
	$(MAKE) build-core || status=1; \
	if [ -z "$$thread" ]; then $(THREAD_PART) & thread=$$!; fi; \
	wait $$ui || status=1; \
	cat build/test-ui.log; \
	if [ $$status = 0 ]; then $(call OFFLINE,core) $(MAKE) check-core || status=1; fi; \
	wait $$thread || status=1; \
	cat build/thread.log; \
	exit $$status

build/bench/build.ninja:
	cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF -DTOVO_BENCH=ON -DTOVO_DESKTOP=OFF

bench: setup-tools build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/settings_page.mjs"; node bench/settings_page.mjs
	bench/page.sh
	bench/send_bubble.sh
	bench/memory_window.sh

clean:
	rm -rf build
