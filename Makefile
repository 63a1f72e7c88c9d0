# make run      builds in release mode and writes the picture of the bundled sample
# make test     builds and runs the whole test suite, then under sanitizers
# make install  installs the programs, their manual pages, the launcher and icon (PREFIX, DESTDIR)
# make format   lays out every C++ file as .clang-format says
BUILD ?= build
SAMPLE ?= tests/fixtures/dvd_nav.vob
SAMPLE_SECTOR ?= 200
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: run test test-release build asan tsan install format clean

build:
	@tools/setup.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# sectorsnap exits with status 0 whatever happens: success is a BMP written
# now (an older one is removed first) and no ERROR line.
run: build
	@rm -f $(BUILD)/sample.bmp
	@out="$$(./$(BUILD)/sectorsnap $(SAMPLE) $(SAMPLE_SECTOR) 1.0 1.0 $(BUILD)/sample.bmp)"; \
	printf '%s\n' "$$out"; \
	if printf '%s\n' "$$out" | grep -q '^ERROR:' || [ ! -s $(BUILD)/sample.bmp ]; then \
		echo "make run: no picture written (see above)" >&2; exit 1; \
	fi; \
	echo "wrote $(BUILD)/sample.bmp"

# Three stages, each announced and timed; the first that fails ends the run.
test:
	@tools/setup.sh test
	@summary=""; failed=""; overall=passed; total_start=$$(date +%s); \
	for stage in "release suite:test-release" "ASan+UBSan suite:asan" "TSan suite:tsan"; do \
		name="$${stage%%:*}"; target="$${stage##*:}"; \
		if [ -n "$$failed" ]; then summary="$$summary  $$name: not run\n"; continue; fi; \
		echo "==> $$name"; start=$$(date +%s); \
		if $(MAKE) --no-print-directory $$target; then result=passed; else result=FAILED; failed=1; overall=FAILED; fi; \
		took=$$(( $$(date +%s) - start )); \
		line="$$name: $$result in $$((took / 60)) min $$((took % 60)) s"; \
		echo "==> $$line"; summary="$$summary  $$line\n"; \
	done; \
	took=$$(( $$(date +%s) - total_start )); \
	printf '\nmake test:\n%b  all: %s in %d min %d s\n' "$$summary" "$$overall" \
		$$((took / 60)) $$((took % 60)); \
	[ -z "$$failed" ]

# The whole suite in release mode.
test-release:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The threading tests under ThreadSanitizer (which they detect, and then
# decode shorter streams).
tsan:
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target kestrel_tests
	@TSAN_OPTIONS="halt_on_error=1" ./build-tsan/tests/kestrel_tests --gtest_filter='Worker*:HostWindow*:HostDoor*:Platform*:Backend*:ReconstructionTest.Slices*:ReconstructionTest.Helper*:ReconstructionTest.APicture*:ReconstructionTest.ASlice*:WavPost*:Normalize*:ProjectTest*:CaptureRunTest*:Info*:InformationWindow*:SnapCommandTest.Png*:SnapCommandTest.AFailed*-ProjectTest.A500th*:CaptureRunTest.TheEnd*' --gtest_brief=1

# sectorsnap and kestrel to PREFIX/bin, their manual pages to
# PREFIX/share/man/man1; where GTK 3 is found also kestrel-gui beside them,
# its launcher to PREFIX/share/applications and its icon to
# PREFIX/share/icons/hicolor/scalable/apps. DESTDIR stages the tree for
# packaging.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The tree's one layout (.clang-format), applied to every C++ file.
format:
	@git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --style=file -i

clean:
	rm -rf $(BUILD) build-asan build-tsan
