# Set-up commands: `make test` builds and runs every test (sanitized build),
# `make demo` runs the commit road in a throwaway repository, `make bench`
# prints the speed figures, `make fuzz` builds the libFuzzer targets with
# clang and `make fuzz-run SECONDS=N` runs each for N seconds (not part of CI).
# Each first installs the Debian packages it needs (scripts/install-deps.sh);
# on a machine without make, `bash scripts/make.sh TARGET` installs make too.
# `make install` puts the release executable, stripped, under PREFIX (default
# /usr/local, DESTDIR honoured); `make uninstall` removes what that install listed
# (scripts/install-manifest.sh keeps the list).
# `make package` builds a Debian package of the executable.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_BUILD := build/test
RELEASE_BUILD := build/release
BENCH_BUILD := build/bench
FUZZ_BUILD := build/fuzz
SECONDS ?= 60
PREFIX ?= /usr/local
# The install's own list of what it put in place, inside the prefix: whoever
# may install there may replace it, whichever user built the tree.
MANIFEST = $(DESTDIR)$(PREFIX)/share/vorbix/install_manifest.txt

# Under `sudo make ...` the build runs as the user who owns the clone, so the
# build tree never becomes root's and a later build as that user still works.
# By name: make 4.3 keeps the backslash of a `\#` inside a function, and sudo
# takes a `-g` only where the rule names groups.
BUILD_AS := $(if $(and $(SUDO_UID),$(SUDO_USER),$(filter 0,$(shell id -u))),$(if $(filter $(SUDO_UID),$(shell stat -c %u . 2>/dev/null)),sudo -u '$(SUDO_USER)' --preserve-env=PATH,),)

.PHONY: deps test-deps test demo bench build release install install-check uninstall package clean \
        fuzz-deps fuzz fuzz-run

deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh --test

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORBIX_SANITIZE=ON -DVORBIX_TESTS=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"

$(RELEASE_BUILD)/build.ninja:
	$(BUILD_AS) cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORBIX_TESTS=OFF

$(BENCH_BUILD)/build.ninja:
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORBIX_TESTS=OFF -DVORBIX_BENCH=ON

build: test-deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The summary names why each skipped test skipped, once per reason.
test: build
	@cd $(TEST_BUILD) && status=0 && { ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 || status=$$?; } && \
	  bash $(CURDIR)/scripts/skip-reasons.sh Testing/Temporary/LastTest.log && exit $$status

# The release executable alone.
release: deps $(RELEASE_BUILD)/build.ninja
	$(BUILD_AS) cmake --build $(RELEASE_BUILD) -j $(JOBS) --target vorbix

# The demo's service needs cpp-httplib: a release tree configured before it
# was installed learns of it by configuring again. DEMO_VORBIX runs the road
# with another executable (CI: the installed one).
DEMO_VORBIX ?= $(CURDIR)/$(RELEASE_BUILD)/vorbix
demo:
	@bash scripts/install-deps.sh --demo
	@$(MAKE) --no-print-directory release
	@ninja -C $(RELEASE_BUILD) -t query demo_fake >/dev/null 2>&1 || cmake -S . -B $(RELEASE_BUILD) >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target demo_fake
	VORBIX="$(DEMO_VORBIX)" DEMO_FAKE=$(CURDIR)/$(RELEASE_BUILD)/demo_fake bash scripts/demo.sh

# Before any build: the prefix must be writable (its nearest existing folder
# where it does not exist yet), and its bin/vorbix no Debian package's.
install-check:
	@bash scripts/install-manifest.sh check "$(DESTDIR)" "$(PREFIX)"

# `make install PREFIX=... DESTDIR=...`; `make uninstall` with the same
# PREFIX and DESTDIR removes what that install listed (each path as it was
# written, DESTDIR included), and nothing else: never a file a Debian
# package owns. The install warns where another vorbix comes first on PATH.
install: install-check
	@$(MAKE) --no-print-directory release
	rm -f $(RELEASE_BUILD)/install_manifest.txt
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)" --strip
	@bash scripts/install-manifest.sh record "$(DESTDIR)" "$(PREFIX)" "$(MANIFEST)" $(RELEASE_BUILD)/install_manifest.txt
	@rm -f $(RELEASE_BUILD)/install_manifest.txt

uninstall:
	@bash scripts/install-manifest.sh remove "$(DESTDIR)" "$(PREFIX)" "$(MANIFEST)"

# A Debian package of the executable (build/release/vorbix_VERSION_ARCH.deb):
# `sudo apt install ./build/release/vorbix_*.deb`.
package: release
	@bash scripts/install-deps.sh --package
	cd $(RELEASE_BUILD) && $(BUILD_AS) cpack -G DEB

bench: test-deps $(BENCH_BUILD)/build.ninja
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target demo_fake
	VORBIX=$(CURDIR)/$(BENCH_BUILD)/vorbix BUILD=$(CURDIR)/$(BENCH_BUILD) bash bench/run.sh

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORBIX_FUZZ=ON \
	  -DVORBIX_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

fuzz-deps:
	@bash scripts/install-deps.sh --test --fuzz

fuzz: fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-run: fuzz
	bash fuzz/run.sh $(FUZZ_BUILD) $(SECONDS)

clean:
	rm -rf build
