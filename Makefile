# Thin wrapper over CMake. Build trees live under build/ (no hyphens in paths:
# the program reads switches from its whole command line as substrings).
BUILD   ?= build/release
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX  ?= /usr/local
CMAKE_FLAGS ?=
# A Python that can import matplotlib draws the example's figures.
PYTHON  ?= $(shell for p in python3 /usr/bin/python3 python; do \
             $$p -c 'import matplotlib, numpy' >/dev/null 2>&1 && { command -v $$p; break; }; done)

.PHONY: all configure test example catalogue bench install fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A first configure installs the missing Debian build package (tools/install_deps.sh)
# unless the cache header's folder is given by hand.
configure:
	@test -f $(BUILD)/CMakeCache.txt || { \
	  case "$(CMAKE_FLAGS)" in *XXHASH_INCLUDE_DIR*) ;; *) sh tools/install_deps.sh ;; esac && \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS); }

test: all
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

example: all
	@BUILD=$(BUILD) PYTHON="$(PYTHON)" sh examples/run_example.sh

# Locates the bundled catalogue of 20 events with tools/holvec_catalog.py.
catalogue: all
	@BUILD=$(BUILD) sh examples/run_catalogue.sh

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/batch_bench.py"
	@python3 bench/batch_bench.py --holvec $(BUILD)/holvec
	@echo "== bench/catalog_bench.py"
	@python3 bench/catalog_bench.py --holvec $(BUILD)/holvec --gen $(BUILD)/make_example
	@echo "== bench/load_bench.py"
	@python3 bench/load_bench.py --holvec $(BUILD)/holvec

# Each fuzz target runs FUZZ_SECONDS; crash inputs are kept in build/fuzz/crashes.
FUZZ_SECONDS ?= 60
fuzz:
	sh fuzz/run_fuzz.sh $(FUZZ_SECONDS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build
