# Shortcuts for the scripts in tools/.
.PHONY: run test build bench clean
run:
	tools/start
test:
	tools/test
build:
	tools/build
bench: build
	./build/bench/zarvo-bench-download
	./build/bench/zarvo-bench-install
	./build/bench/zarvo-bench-server-download
	./build/bench/zarvo-bench-modpack
	./build/bench/zarvo-bench-console
	./build/bench/zarvo-bench-json
	node tools/bench-library.mjs build
	node tools/bench-answer-memory.mjs build
	node tools/bench-document-memory.mjs build
clean:
	rm -rf build
