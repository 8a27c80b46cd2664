# The two commands a newcomer needs: `make run` and `make test`. Each installs what is missing first.
.PHONY: all deps build build-fuzz test test-sanitizers fuzz run bench package clean windows windows-installer \
  test-windows

all: build

deps:
	@scripts/install-deps.sh
	@scripts/ui-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# The core's fuzz targets build apart, with clang's libFuzzer (build-fuzz/).
build-fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Then each fuzz target for a few seconds: they build apart, with clang (build-fuzz/). Then the
# Windows build's tests under wine (build-windows/).
test: build build-fuzz windows
	@ctest --preset default
	@FUZZ_SECONDS=$${FUZZ_SECONDS:-5} scripts/fuzz.sh
	@scripts/test-windows.sh

# The core, brisvane-cli and (with the .NET SDK, which restores the WebView2 SDK) the window brisvane.exe
# for 64-bit Windows, cross-built with mingw-w64, with the installer; their tests run under wine and
# use the Linux build's practice service.
windows: deps
	@cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-windows

# The Windows installer (build-windows/brisvane-<version>-x64.msi) and the zip of the same programs;
# `make windows` builds them too.
windows-installer: windows
	@cmake --build build-windows --target windows-installer

test-windows: windows build
	@scripts/test-windows.sh

# The core's, the CLI's and the shell rules' suites under ASan + UBSan, then under TSan.
test-sanitizers: deps
	@scripts/test-sanitizers.sh

# Each fuzz target for FUZZ_SECONDS (default 600), or FUZZ_RUNS executions.
fuzz: build-fuzz
	@scripts/fuzz.sh

run: build
	@scripts/run.sh

bench: build
	@scripts/bench.sh

package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-debug build-fuzz build-asan build-tsan build-windows ui/dist ui/node_modules
