# The two commands a newcomer needs: `make run` and `make test`. Each installs what is missing first.
.PHONY: all deps build test run bench package clean

all: build

deps:
	@scripts/install-deps.sh
	@scripts/ui-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

test: build
	@ctest --preset default

run: build
	@scripts/run.sh

bench: build
	@scripts/bench.sh

package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-debug ui/dist ui/node_modules
