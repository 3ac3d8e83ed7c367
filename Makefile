# The two commands of the README: `make run` and `make test`.
BUILD    ?= build
ADDR     ?= :8080
DB       ?= ./varnok.db
JOBS     ?= $(shell nproc)
WEB_SRC  := $(shell find web -path web/node_modules -prune -o -path web/dist -prune -o -type f -print 2>/dev/null)

.PHONY: all bootstrap build web run test unit integration e2e bench clean

all: build

bootstrap:
	@bash scripts/bootstrap

# The web interface is built only when one of its files changed.
web/dist/index.html: $(WEB_SRC)
	@if [ -f web/package.json ]; then cd web && npm run --silent build; else mkdir -p web/dist && printf '<!doctype html><title>varnok</title>\n' > web/dist/index.html; fi
	@touch $@

web: web/dist/index.html

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: bootstrap web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/varnok -addr $(ADDR) -db $(DB)

# Unit tests, then the integration tests against the real peers, then the
# browser tests. scripts/test-peers starts and stops sshd, dante and tinyproxy.
test: build
	bash scripts/run-tests

unit: build
	cd $(BUILD) && ctest -L unit --output-on-failure -j $(JOBS)

bench: build
	bash bench/run

clean:
	rm -rf $(BUILD) web/dist
