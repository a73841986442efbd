# The two commands of the README:
#   STORE_CIPHER_KEY=... make run PORT=7000   install what is missing, build the three programs,
#                                            start the server
#   make test                                install, build, run every test (also under sanitizers),
#                                            then build and check the Debian package: every
#                                            stage runs, and the failed ones are named at the end
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the programs (stripped), manual pages and
#                                                    systemd units; make uninstall removes them
#   make package                             the Debian packages, in build-package/
PORT ?= 7000
DATA_DIR ?= .
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
PREFIX ?= /usr/local
DESTDIR ?=

BUILD := build
BUILD_SANITIZE := build-sanitize
BUILD_FUZZ := build-fuzz
BUILD_INSTALL := build-install
BUILD_PACKAGE := build-package

.PHONY: all deps test-deps build install uninstall package test-package run test test-release test-sanitize \
        bench fuzz fuzz-build fuzz-smoke clean

all: build

deps:
	@scripts/install-deps.sh

# Everything: the programs, the tests (GoogleTest comes with --with-tests)
# and the benchmarks.
build:
	@scripts/install-deps.sh --with-tests
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALUE_TESTS=ON -DVALUE_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# A build of the three programs alone (no tests, no benchmarks) in its own
# folder, configured for PREFIX, which the installed service names. The files
# it installed, with DESTDIR, are listed in $(INSTALLED), which is what
# uninstall removes (CMake's install_manifest.txt leaves DESTDIR out).
INSTALLED := $(BUILD_INSTALL)/installed-files.txt
install: deps
	@cmake -S . -B $(BUILD_INSTALL) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DVALUE_TESTS=OFF -DVALUE_BENCH=OFF >/dev/null
	@cmake --build $(BUILD_INSTALL) -j $(JOBS)
	DESTDIR=$(if $(DESTDIR),$(abspath $(DESTDIR))) cmake --install $(BUILD_INSTALL) --strip
	@awk -v root='$(if $(DESTDIR),$(abspath $(DESTDIR)))' '{ print root $$0 }' \
	  $(BUILD_INSTALL)/install_manifest.txt >$(INSTALLED)

uninstall:
	@[ -f $(INSTALLED) ] || { echo "nothing to uninstall: no $(INSTALLED) (make install writes it)" >&2; exit 1; }
	@while IFS= read -r file; do \
	  if [ -e "$$file" ] || [ -L "$$file" ]; then echo "removing $$file"; rm -f -- "$$file"; fi; \
	done <$(INSTALLED)
	@rm -f $(INSTALLED)

# The .deb files land in $(BUILD_PACKAGE)/ (see scripts/build-package.sh).
package:
	@scripts/install-deps.sh --with-package
	@scripts/build-package.sh $(BUILD_PACKAGE) $(JOBS)

# The packages installed into a temporary root, their files listed and
# checked, and lintian run on them (skipped where dpkg-buildpackage,
# debhelper or lintian are missing and cannot be installed).
test-package:
	@if scripts/install-deps.sh --with-package; then \
	  mkdir -p $(BUILD_PACKAGE); \
	  scripts/build-package.sh $(BUILD_PACKAGE) $(JOBS) >$(BUILD_PACKAGE)/build.log 2>&1 || \
	    { cat $(BUILD_PACKAGE)/build.log; exit 1; }; \
	  tests/package_test.sh $(BUILD_PACKAGE); \
	else \
	  echo "package test SKIPPED: the Debian packaging tools above are not installed"; \
	fi

# The three programs alone, in $(BUILD)/: no tests and no benchmarks, so none
# of the packages only the tests need. A $(BUILD)/ that make build or make
# test configured is used as it is (only the three targets are built).
PROGRAMS := value-server value-client value-store
run: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVALUE_TESTS=OFF -DVALUE_BENCH=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	cd $(DATA_DIR) && exec $(abspath $(BUILD))/value-server $(PORT)

# Every stage runs, whatever an earlier one gave; the failed ones are named
# at the end, and then make test fails.
TEST_STAGES := test-release test-sanitize fuzz-smoke test-package
test:
	@failed=""; \
	for stage in $(TEST_STAGES); do \
	  echo "== make $$stage"; \
	  $(MAKE) --no-print-directory $$stage || failed="$$failed $$stage"; \
	done; \
	if [ -n "$$failed" ]; then echo "make test: these stages failed:$$failed" >&2; exit 1; fi; \
	echo "make test: every stage passed ($(TEST_STAGES))"

# promtool, which checks the metrics page, is taken from Debian's prometheus
# package into $(TOOLS) when it is not installed (scripts/fetch-promtool.sh).
TOOLS := $(BUILD)/tools
TEST_PATH := PATH="$(abspath $(TOOLS)):$$PATH"

test-deps:
	@scripts/install-deps.sh --with-tests
	@scripts/fetch-promtool.sh $(TOOLS)

test-release: build test-deps
	$(TEST_PATH) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: test-deps
	@cmake -S . -B $(BUILD_SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DVALUE_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_SANITIZE) -j $(JOBS)
	$(TEST_PATH) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SANITIZE) --output-on-failure -j $(JOBS)

# Every benchmark runs even when one fails; BENCH_ONLY=load,attack (or a
# part's name) selects, see doc/benchmarks.md.
bench: build
	@failed=0; start=$$(date +%s); \
	for b in $(BUILD)/bench/*_bench; do \
	  echo "== $$b"; $$b || { echo "$$b failed"; failed=1; }; done; \
	echo "== make bench: $$(( $$(date +%s) - start )) s"; exit $$failed

# The libFuzzer targets (clang): build only them, then run each for a bounded
# time. fuzz-smoke is the short run that make test includes.
fuzz-build:
	@scripts/install-deps.sh --with-fuzz
	@cmake -S . -B $(BUILD_FUZZ) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALUE_FUZZ=ON >/dev/null
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SMOKE_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_SANITIZE) $(BUILD_FUZZ) $(BUILD_INSTALL) $(BUILD_PACKAGE)
