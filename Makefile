# The two entry points: `make run` builds and starts Zarvo, `make test` builds and runs every test.
# Both install what is missing first (Debian packages and the page tests' npm module), so a fresh machine needs
# nothing else.

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps build configure bench clean

run: build
	./$(BUILD)/app/zarvo

test: build
	tools/run-tests $(BUILD)

deps:
	tools/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	./$(BUILD)/core/bench/zarvo-bench-download
	./$(BUILD)/core/bench/zarvo-bench-install

clean:
	rm -rf $(BUILD)
