# The two set-up commands of the README are `make demo` and `make test`; both
# install what the machine lacks (scripts/setup) and build first.

PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: setup build test demo lint asan tsan clean

setup:
	scripts/setup

build: setup
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)
	scripts/build-web

test: build
	ctest --preset $(PRESET) -j $(JOBS)

demo: build
	scripts/demo

lint: setup
	scripts/lint

asan:
	$(MAKE) test PRESET=asan

tsan:
	$(MAKE) test PRESET=tsan

clean:
	rm -rf build bin
