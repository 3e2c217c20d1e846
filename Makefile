# The two commands: `make test` runs every test, `make demo` renders the bundled
# sample through the server. Both install what they lack on Debian 12 first.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD_TYPE ?= RelWithDebInfo
# Trees built with clang: sanitizers (address, undefined) and the fuzz
# targets in one, the thread tests under ThreadSanitizer in the other.
SANITIZE_BUILD ?= build-sanitize
THREAD_BUILD ?= build-thread
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
FUZZ_TARGETS ?=
.PHONY: all setup build check windows sanitize thread test test-sanitize test-thread fuzz demo install clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j$(JOBS)

# A Windows tree configured before the build took the posix thread model's
# compiler is configured afresh (CMake keeps the compiler it first found); the
# interpreter DLL and image library caches in it stay.
windows: setup
	@if [ -f $(WINDOWS_BUILD)/CMakeCache.txt ] && \
	    ! grep -qs 'g++-posix' $(WINDOWS_BUILD)/CMakeFiles/*/CMakeCXXCompiler.cmake; then \
	  echo "$(WINDOWS_BUILD): configured with the win32 thread model's compiler, configuring afresh"; \
	  rm -rf $(WINDOWS_BUILD)/CMakeCache.txt $(WINDOWS_BUILD)/CMakeFiles; \
	fi
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DNERIX_BUILD_TESTS=ON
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
# build, Wine or the sanitizer trees (a few minutes on two cores).
check: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -LE wine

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
# Python binding, under $(PREFIX) (staged under $(DESTDIR) when given).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(SANITIZE_BUILD) $(THREAD_BUILD)
