# Set-up commands: `make test` builds and runs every test (sanitized build),
# `make demo` runs the commit road in a throwaway repository, `make bench`
# prints the speed figures, `make fuzz` builds the libFuzzer targets with
# clang and `make fuzz-run SECONDS=N` runs each for N seconds (not part of CI).
# `make install` puts the release executable under PREFIX (default /usr/local,
# DESTDIR honoured); `make uninstall` removes what that install listed.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_BUILD := build/test
RELEASE_BUILD := build/release
FUZZ_BUILD := build/fuzz
SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: deps test demo bench build release install uninstall clean fuzz-deps fuzz fuzz-run

deps:
	@bash scripts/install-deps.sh

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORBIX_SANITIZE=ON -DVORBIX_TESTS=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"

$(RELEASE_BUILD)/build.ninja:
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORBIX_TESTS=OFF -DVORBIX_BENCH=ON

build: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

demo: release
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target demo_fake
	VORBIX=$(CURDIR)/$(RELEASE_BUILD)/vorbix DEMO_FAKE=$(CURDIR)/$(RELEASE_BUILD)/demo_fake bash scripts/demo.sh

# `make install PREFIX=... DESTDIR=...`; `make uninstall` removes what the
# last install listed in its manifest, and nothing else.
install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

uninstall:
	@test -f $(RELEASE_BUILD)/install_manifest.txt || { echo "nothing installed from $(RELEASE_BUILD)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$$f" && echo "removed $$f"; done < $(RELEASE_BUILD)/install_manifest.txt
	@rm -f $(RELEASE_BUILD)/install_manifest.txt

bench: release
	VORBIX=$(CURDIR)/$(RELEASE_BUILD)/vorbix BUILD=$(CURDIR)/$(RELEASE_BUILD) bash bench/run.sh

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORBIX_FUZZ=ON \
	  -DVORBIX_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

fuzz-deps:
	@bash scripts/install-deps.sh --fuzz

fuzz: fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-run: fuzz
	bash fuzz/run.sh $(FUZZ_BUILD) $(SECONDS)

clean:
	rm -rf build
