# The two commands: `make test` runs every test, `make demo` renders the bundled
# sample through the server. Both install what they lack on Debian 12 first.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all setup build windows test demo install clean

all: build

setup:
	@scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j$(JOBS)

windows: setup
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DNERIX_BUILD_TESTS=ON
	cmake --build $(WINDOWS_BUILD) -j$(JOBS)

test: build windows
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The programs, the client library and its CMake package, pkg-config file and
# Python binding, under $(PREFIX) (staged under $(DESTDIR) when given).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
