# Shortcuts for the scripts in tools/.
.PHONY: run test build bench clean
run:
	tools/start
test:
	tools/test
build:
	tools/build
bench: build
	./build/core/bench/zarvo-bench-download
	./build/core/bench/zarvo-bench-install
	./build/core/bench/zarvo-bench-server-download
	node tools/bench-library.mjs build
clean:
	rm -rf build
