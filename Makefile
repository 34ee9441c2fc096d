# Thin wrapper over the CMake presets; see README.md.
.PHONY: all build demo test bench fuzz-smoke clean

all: build

# The default build is stamped with the checkout's version facts.
STAMP = -DTEVU_VERSION="$$(git describe --tags 2>/dev/null || echo dev)" \
        -DTEVU_COMMIT="$$(git rev-parse --short HEAD 2>/dev/null || echo none)" \
        -DTEVU_BUILT_AT="$$(date -u +%Y-%m-%dT%H:%M:%SZ)"

build:
	./scripts/install-deps
	cmake --preset default $(STAMP)
	cmake --build --preset default

# Installs what is missing, builds the tool and walks through its commands.
demo: build
	./scripts/demo build/default/cmd/tevuctl/tevuctl

# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then short fuzzing runs.
test:
	./scripts/test

bench: build
	./scripts/bench

clean:
	rm -rf build
