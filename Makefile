# make run   builds in release mode and writes the picture of the bundled sample
# make test  builds and runs the whole test suite
BUILD ?= build
SAMPLE ?= tests/fixtures/dvd_nav.vob
SAMPLE_SECTOR ?= 200
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test build asan tsan clean

build:
	@tools/setup.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/sectorsnap $(SAMPLE) $(SAMPLE_SECTOR) 1.0 1.0 $(BUILD)/sample.bmp
	@if [ -f $(BUILD)/sample.bmp ]; then echo "wrote $(BUILD)/sample.bmp"; else echo "no picture written (see above)"; fi

test:
	@tools/setup.sh test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory asan
	@$(MAKE) --no-print-directory tsan

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The threading tests under ThreadSanitizer.
tsan:
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target kestrel_tests
	@TSAN_OPTIONS="halt_on_error=1" ./build-tsan/tests/kestrel_tests --gtest_filter='Worker*:HostWindow*:Platform*:ReconstructionTest.Slices*' --gtest_brief=1

clean:
	rm -rf $(BUILD) build-asan build-tsan
