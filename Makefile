# The two commands of the README:
#   STORE_CIPHER_KEY=... make run PORT=7000   install what is missing, build, start the server
#   make test                                install, build, run every test (also under sanitizers)
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the programs, manual pages and systemd unit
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

.PHONY: all deps build install run test test-release test-sanitize bench fuzz fuzz-build fuzz-smoke clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The build is configured for PREFIX, which the installed systemd unit names.
install: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	DESTDIR=$(if $(DESTDIR),$(abspath $(DESTDIR))) cmake --install $(BUILD)

run: build
	cd $(DATA_DIR) && exec $(abspath $(BUILD))/value-server $(PORT)

test: test-release test-sanitize fuzz-smoke

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: deps
	@cmake -S . -B $(BUILD_SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DVALUE_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD_SANITIZE) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SANITIZE) --output-on-failure -j $(JOBS)

# Every benchmark runs even when one fails; BENCH_ONLY=load,attack (or a
# part's name) selects, see the README's Benchmarks section.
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
	rm -rf $(BUILD) $(BUILD_SANITIZE) $(BUILD_FUZZ)
