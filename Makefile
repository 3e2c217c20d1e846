# The two commands: `make test` runs every test, `make demo` renders the bundled
# sample through the server. Both install what they lack on Debian 12 first.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
WINDOWS64_BUILD ?= build-windows64
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD_TYPE ?= RelWithDebInfo
# The tree `make install` builds: only what it installs (no tests, no
# benchmarks).
INSTALL_BUILD ?= build-install
# Trees built with clang: sanitizers (address, undefined) and the fuzz
# targets in one, the thread tests under ThreadSanitizer in the other.
SANITIZE_BUILD ?= build-sanitize
THREAD_BUILD ?= build-thread
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
FUZZ_TARGETS ?=
.PHONY: all setup build check windows sanitize thread test test-sanitize test-thread fuzz demo install deb clean

all: build

setup:
	@scripts/setup.sh

# A configured tree keeps its build type unless BUILD_TYPE is given (on the
# command line or in the environment); a new tree gets BUILD_TYPE, and the
# install tree the type of $(BUILD) when that one exists.
given_build_type = $(filter command line environment,$(origin BUILD_TYPE))
tree_build_type = $(shell sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' $(1)/CMakeCache.txt 2>/dev/null)
build_type_option = $(if $(given_build_type),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE),$(if $(wildcard $(1)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=$(or $(2),$(BUILD_TYPE))))

build: setup
	cmake -S . -B $(BUILD) $(call build_type_option,$(BUILD))
	cmake --build $(BUILD) -j$(JOBS)

# Both Windows builds: the 64-bit tree first (the programs and DLLs only: its
# tests are the Wine tests of the Linux tree), then the 32-bit one with its
# tests and the installer, which holds both. Each tree shares the other's
# fetched sources, so both are built from the same versions. A Windows tree
# configured before the build took the posix thread model's compiler is
# configured afresh (CMake keeps the compiler it first found); the
# interpreter DLL and image library caches in it stay.
windows: setup
	@if [ -f $(WINDOWS_BUILD)/CMakeCache.txt ] && \
	    ! grep -qs 'g++-posix' $(WINDOWS_BUILD)/CMakeFiles/*/CMakeCXXCompiler.cmake; then \
	  echo "$(WINDOWS_BUILD): configured with the win32 thread model's compiler, configuring afresh"; \
	  rm -rf $(WINDOWS_BUILD)/CMakeCache.txt $(WINDOWS_BUILD)/CMakeFiles; \
	fi
	cmake -S . -B $(WINDOWS64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DNERIX_BUILD_TESTS=OFF -DNERIX_BUILD_BENCH=OFF \
	      -DNERIX_SHARED_SOURCES_TREE=$(abspath $(WINDOWS_BUILD))
	cmake --build $(WINDOWS64_BUILD) -j$(JOBS)
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DNERIX_BUILD_TESTS=ON \
	      -DNERIX_SHARED_SOURCES_TREE=$(abspath $(WINDOWS64_BUILD)) \
	      -DNERIX_WINDOWS64_BUILD_DIR=$(abspath $(WINDOWS64_BUILD))
	cmake --build $(WINDOWS_BUILD) -j$(JOBS)

sanitize: setup
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DNERIX_SANITIZE=address,undefined -DNERIX_BUILD_FUZZ=ON -DNERIX_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)

thread: setup
	CC=clang CXX=clang++ cmake -S . -B $(THREAD_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DNERIX_SANITIZE=thread -DNERIX_BUILD_BENCH=OFF
	cmake --build $(THREAD_BUILD) -j$(JOBS) --target nerix_thread_tests

# The edit-test loop: the Linux tree and its tests, without the Windows
# build, Wine, the sanitizer trees or the Debian package build (a few minutes
# on two cores).
check: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -LE '^(wine|deb)$$'

test: build windows sanitize thread
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)
	$(MAKE) --no-print-directory test-sanitize test-thread

# The Wine tests run in the normal tree only: they test the Windows build.
test-sanitize:
	cd $(SANITIZE_BUILD) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp \
	      ctest --output-on-failure -j$(JOBS) -LE wine

test-thread:
	cd $(THREAD_BUILD) && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/tsan.supp \
	      ctest --output-on-failure -j$(JOBS) -L thread

# Each fuzz target for FUZZ_SECONDS; the corpus grows in $(BUILD)/fuzz-corpus.
fuzz: sanitize
	scripts/fuzz.sh --seconds $(FUZZ_SECONDS) --workers $(FUZZ_WORKERS) $(SANITIZE_BUILD) \
	      $(BUILD)/fuzz-corpus $(FUZZ_TARGETS)

# The programs, the client library and its CMake package, pkg-config file and
# Python package, manual pages and bash completion, under $(PREFIX) (staged
# under $(DESTDIR) when given). As root into a folder the loader searches,
# the install runs ldconfig (not with DESTDIR). The tree is configured for
# $(PREFIX), whose layout decides the folders (lib or a multiarch lib, the
# Python package's folder).
install: setup
	cmake -S . -B $(INSTALL_BUILD) $(call build_type_option,$(INSTALL_BUILD),$(call tree_build_type,$(BUILD))) \
	      -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DNERIX_BUILD_TESTS=OFF -DNERIX_BUILD_BENCH=OFF
	cmake --build $(INSTALL_BUILD) -j$(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --prefix "$(PREFIX)"

# The Debian packages (nerix, libnerix-client2, libnerix-client-dev,
# python3-nerix), built from a clean copy of the tree into $(DEB_BUILD).
# The package build runs the tests unless DEB_BUILD_OPTIONS=nocheck.
deb: setup
	packaging/build-deb.sh . $(DEB_BUILD) $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(WINDOWS64_BUILD) $(SANITIZE_BUILD) $(THREAD_BUILD) $(DEB_BUILD) $(INSTALL_BUILD)
