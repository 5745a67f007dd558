# Top-level entry points. The build directory is build/ (Release with debug info).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The sanitizer build of the whole test suite, and the fuzz build (clang).
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
# Seconds each fuzz target runs (all at once, 2 processes each; see scripts/run-fuzz).
FUZZ_SECONDS ?= 60
# Where make install puts the programs, manual pages and the rest.
PREFIX ?= /usr/local

.PHONY: all bootstrap configure build test test-sanitize fuzz run bench install package format check-format clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-sanitize: bootstrap
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

fuzz: bootstrap
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DPELMORA_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

run: build
	@$(BUILD_DIR)/pelmora

bench: build
	@$(BUILD_DIR)/engine_bench
	@$(BUILD_DIR)/plane_bench
	@$(BUILD_DIR)/scrub_bench

# Installs with sudo when the prefix is not writable, so that the build stays the user's.
install: build
	@dir="$(PREFIX)"; while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	if [ -w "$$dir" ]; then cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"; \
	else sudo cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"; fi

# The Debian package: $(BUILD_DIR)/pelmora_<version>_<arch>.deb.
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR)

# clang-format over every tracked C++ source: in place, or a check that fails on a difference.
format: bootstrap
	@scripts/check-format --fix

check-format: bootstrap
	@scripts/check-format
