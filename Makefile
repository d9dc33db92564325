# Front end for the CMake build. `make test` is the one command CI runs.

# CPython 3.9 with its shared library and headers. Found once: a python3.9 on the PATH that runs, else the
# newest 3.9 build under pyenv's root. Override with `make PYTHON39=/path/to/python3.9`.
PYTHON39 ?= $(shell { python3.9 -c 'import sys; print(sys.executable)' 2>/dev/null || { r=$$(pyenv root 2>/dev/null || echo "$$HOME/.pyenv"); ls -d "$$r"/versions/3.9*/bin/python3.9 2>/dev/null | sort -V | tail -n 1; }; } | head -n 1)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PRESETS := debug release
# Debug information of the preset builds in place of the presets' -g, e.g. DEBUG_INFO=-g1 (line
# tables only); applies when a build directory is first configured. `make test` configures with
# -g1 unless told otherwise: the same code, compiled about a fifth faster.
DEBUG_INFO ?=
TEST_DEBUG_INFO ?= -g1

# Debian packages. Building the library, and so make demo and make install, needs these:
BUILD_PACKAGES := build-essential cmake pkg-config \
	libzstd-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev \
	libxxhash-dev libtsl-ordered-map-dev libfmt-dev ca-certificates
# The tests and benchmarks (make build, make test) also need GoogleTest, Google Benchmark, for
# the report page Chromium with its driver, and jemalloc for the test of a program that preloads
# another allocator.
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev chromium chromium-driver libjemalloc2
# The fuzz build's compiler (make fuzz, make test-fuzz): clang 16 with libFuzzer and the sanitizers.
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev llvm-16

.PHONY: setup setup-build build test configure clean check-python print-python

# Installs those of the packages that are missing (needs root and apt-get); idempotent.
define install_packages
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing >/dev/null || exit 1; \
	fi
endef

# Everything: building, testing and fuzzing.
setup:
	$(call install_packages,$(BUILD_PACKAGES) $(TEST_PACKAGES) $(FUZZ_PACKAGES))

# Only what building the library needs.
setup-build:
	$(call install_packages,$(BUILD_PACKAGES))

print-python: check-python
	@echo $(PYTHON39)

check-python:
	@test -n "$(PYTHON39)" && test -x "$(PYTHON39)" || { echo "CPython 3.9 not found: set PYTHON39=/path/to/python3.9" >&2; exit 1; }

# One configure, build and test rule per preset (pattern rules do not apply to phony targets).
define preset_rules
.PHONY: build-$(1) test-$(1)
build/$(1)/CMakeCache.txt: CMakeLists.txt CMakePresets.json | check-python
	cmake --preset $(1) -DPython3_EXECUTABLE=$$(PYTHON39) -DQUORVEX_DEBUG_INFO=$$(DEBUG_INFO) >/dev/null \
		|| { rm -f $$@; exit 1; }

build-$(1): check-python build/$(1)/CMakeCache.txt
	cmake --build build/$(1) -j $$(JOBS) -- --no-print-directory

test-$(1): build-$(1)
	ctest --test-dir build/$(1) --output-on-failure -j $$(JOBS) --timeout 900
endef
$(foreach p,$(PRESETS),$(eval $(call preset_rules,$(p))))

configure: $(addprefix build/,$(addsuffix /CMakeCache.txt,$(PRESETS)))

build: $(addprefix build-,$(PRESETS))

test: setup
	$(MAKE) build DEBUG_INFO="$(or $(DEBUG_INFO),$(TEST_DEBUG_INFO))"
	$(MAKE) $(addprefix test-,$(PRESETS))
	$(MAKE) test-fuzz

# The fuzz targets (fuzz/) in a clang configure of their own, build/fuzz. `make fuzz` runs each
# for FUZZ_SECONDS; `make test-fuzz` replays the kept reproducers and runs each for
# FUZZ_CI_SECONDS, and fails on any finding. `make fuzz-seeds` rewrites fuzz/corpus/.
FUZZ_SECONDS ?= 60
FUZZ_CI_SECONDS ?= 12
.PHONY: build-fuzz fuzz test-fuzz fuzz-seeds
build/fuzz/CMakeCache.txt: CMakeLists.txt fuzz/CMakeLists.txt fuzz/clang16.cmake | check-python
	cmake -S . -B build/fuzz -DCMAKE_TOOLCHAIN_FILE=fuzz/clang16.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DQUORVEX_BUILD_FUZZ=ON -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF \
		-DQUORVEX_ASSERTIONS=ON -DPython3_EXECUTABLE=$(PYTHON39) >/dev/null || { rm -f $@; exit 1; }

build-fuzz: check-python build/fuzz/CMakeCache.txt
	cmake --build build/fuzz --target quorvex_fuzzers -j $(JOBS) -- --no-print-directory

fuzz: build-fuzz
	fuzz/run build/fuzz $(FUZZ_SECONDS)

test-fuzz: build-fuzz
	fuzz/run build/fuzz $(FUZZ_CI_SECONDS)

fuzz-seeds: check-python build/fuzz/CMakeCache.txt
	cmake --build build/fuzz --target make_seeds -j $(JOBS) -- --no-print-directory
	build/fuzz/fuzz/make_seeds fuzz/corpus

clean:
	rm -rf build

# The Python package and the library, installed into the chosen Python 3.9's site-packages
# (override with PYTHON_SITE=...; DESTDIR is honoured): the library stripped, the package
# byte-compiled for that interpreter (a profiled run starts it twice). The package finds the
# library beside itself.
PYTHON_SITE ?= $(shell $(PYTHON39) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' 2>/dev/null)
DEMO_REPORT := $(CURDIR)/build/demo-report
# The optimised library alone, in a configure of its own without the tests and benchmarks, so
# that it builds with the packages of setup-build only.
DIST := build/dist

.PHONY: install demo library

$(DIST)/CMakeCache.txt: CMakeLists.txt CMakePresets.json | check-python
	cmake --preset release -B $(DIST) -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_BENCH=OFF \
		-DPython3_EXECUTABLE=$(PYTHON39) >/dev/null || { rm -f $@; exit 1; }

library: check-python $(DIST)/CMakeCache.txt
	cmake --build $(DIST) -j $(JOBS) --target quorvex_profiler -- --no-print-directory

install: library
	@test -n "$(PYTHON_SITE)" || { echo "site-packages of $(PYTHON39) not found: set PYTHON_SITE" >&2; exit 1; }
	install -d $(DESTDIR)$(PYTHON_SITE)/quorvex
	install -m 0644 python/quorvex/*.py $(DESTDIR)$(PYTHON_SITE)/quorvex/
	install -m 0755 -s $(DIST)/quorvex_profiler.so $(DESTDIR)$(PYTHON_SITE)/quorvex/quorvex_profiler.so
	$(PYTHON39) -m compileall -q -d $(PYTHON_SITE)/quorvex $(DESTDIR)$(PYTHON_SITE)/quorvex
	@echo "Installed: $(PYTHON39) -m quorvex run script.py"

# Builds the optimised library and profiles examples/demo.py, writing its report to build/demo-report.
demo: setup-build
	$(MAKE) library
	rm -rf $(DEMO_REPORT)
	cd examples && QUORVEX_LIBRARY=$(CURDIR)/$(DIST)/quorvex_profiler.so PYTHONPATH=$(CURDIR)/python \
		$(PYTHON39) -m quorvex run --output $(DEMO_REPORT) --job-id demo demo.py
	@echo "Open the report: $(DEMO_REPORT)/index.html"
