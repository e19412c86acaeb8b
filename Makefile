# The README's two commands are `make run` and `make test`; the rest are parts of them.
BUILD   ?= build
JOBS    ?= $(shell nproc)
PYTHON  := /usr/bin/python3
NETNS   := scripts/netns-run

.PHONY: deps build test unit e2e run bench clean

deps:
	scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

unit: build
	$(NETNS) ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

e2e: build
	$(NETNS) $(PYTHON) -m pytest -q tests/e2e

test: unit e2e

# The demo: the agent starts the node and prints the address of its upload page.
run: build
	$(PYTHON) examples/demo-agent/agent.py

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] || continue; echo "# $$(basename $$b)"; $(NETNS) $$b || exit 1; done

clean:
	rm -rf $(BUILD)
