# The two commands a newcomer needs: `make run` and `make test`. Each installs what is missing first.
.PHONY: all deps build test run bench package clean windows test-windows

all: build

deps:
	@scripts/install-deps.sh
	@scripts/ui-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

test: build
	@ctest --preset default
	@$(MAKE) --no-print-directory test-windows

# The core and brisvane-cli for 64-bit Windows, cross-built with mingw-w64; their tests run under wine
# and use the Linux build's practice service.
windows: deps
	@cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-windows

test-windows: windows build
	@scripts/test-windows.sh

run: build
	@scripts/run.sh

bench: build
	@scripts/bench.sh

package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-debug build-windows ui/dist ui/node_modules
