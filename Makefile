# Thin wrapper over the CMake presets; see README.md.
.PHONY: all build configure demo console test bench fuzz-smoke clean windows test-windows windows-configure

all: build

# The default build is stamped with the checkout's version facts.
STAMP = -DTEVU_VERSION="$$(git describe --tags 2>/dev/null || echo dev)" \
        -DTEVU_COMMIT="$$(git rev-parse --short HEAD 2>/dev/null || echo none)" \
        -DTEVU_BUILT_AT="$$(date -u +%Y-%m-%dT%H:%M:%SZ)"

# The tool alone: the programs the demo runs. Tests are built by `make test`, benchmarks by
# `make bench`.
build: configure
	cmake --build --preset default --target tevuctl

configure:
	./scripts/install-deps
	cmake --preset default $(STAMP)

# Installs what is missing, builds the tool and walks through its commands.
demo: build
	./scripts/demo build/default/cmd/tevuctl/tevuctl

# The operator console, to look at in a browser: builds the console's test server and serves it
# over freshly seeded stores on 127.0.0.1 until Ctrl-C, printing the address and how to sign in.
console: configure
	cmake --build --preset default --target console_e2e_server
	./scripts/console build/default/internal/console/e2e/console_e2e_server

# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then short fuzzing runs.
test:
	./scripts/test

bench: configure
	cmake --build --preset default --target benchmarks
	./scripts/bench

# x86-64 Windows: installs the MinGW-w64 toolchain and Wine when missing, cross-builds the
# libraries once into a cache folder (scripts/install-deps-windows prints it), then builds
# build/windows/bin/tevuctl.exe, with the zone data it reads in build/windows/bin/tzdata.
windows: windows-configure
	cmake --build --preset windows --target tevuctl

# The same, then every test program, run under wine64 with the build's own Wine prefix, less the
# tests listed with their reasons in scripts/windows-exclusions.
test-windows:
	./scripts/test-windows

windows-configure:
	./scripts/configure-windows $(STAMP)

clean:
	rm -rf build
