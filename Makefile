# `make run` sets the machine up, builds and starts the program; `make test` sets it up,
# builds and runs every test. Build folders live under build/.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: setup setup-tools run test test-core test-ui test-thread bench clean

setup:
	@scripts/setup

# Everything but the test engine: `make test` builds that beside the core.
setup-tools:
	@scripts/setup --without-engine

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_TESTS=OFF

run: setup-tools build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@if [ -x build/release/desktop/tovo-code ]; then exec build/release/desktop/tovo-code; \
	else echo "Ядро собрано; окна у программы пока нет."; fi

build/address/build.ninja:
	cmake -S . -B build/address $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE=address

build/thread/build.ninja:
	cmake -S . -B build/thread $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE=thread -DTOVO_DESKTOP=OFF

# The llama-server the engine tests run is built once per machine (outside the clone), beside
# the core: on a fresh machine the two builds share the cores, later runs find it built.
test-core: build/address/build.ninja
	@mkdir -p build
	@scripts/llama-server >build/llama-server.log 2>&1 & peer=$$!; \
	cmake --build build/address -j $(JOBS); built=$$?; \
	if ! wait $$peer; then cat build/llama-server.log; exit 1; fi; \
	exit $$built
	cd build/address && ctest --output-on-failure -j $(JOBS)

# GCC 12's ThreadSanitizer fails under high mmap randomisation: run it with setarch -R.
test-thread: build/thread/build.ninja
	cmake --build build/thread -j $(JOBS)
	cd build/thread && TSAN_OPTIONS=suppressions=$(CURDIR)/core/tests/tsan.supp setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS)

# The page's own logic (vitest); its packages come from scripts/setup.
test-ui:
	cd ui && npm test

# The page in headless Chromium over the real core (also run by test-core's CTest).
test-e2e: build/address/build.ninja
	cmake --build build/address -j $(JOBS) --target tovo_e2e_server && cd build/address && ctest --output-on-failure -R page_e2e

test: setup-tools
	$(MAKE) test-core
	$(MAKE) test-ui
	$(MAKE) test-thread

build/bench/build.ninja:
	cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF -DTOVO_BENCH=ON -DTOVO_DESKTOP=OFF

bench: setup-tools build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/settings_page.mjs"; node bench/settings_page.mjs
	bench/page.sh

clean:
	rm -rf build
