# Front door: installs what is missing, configures, builds, runs or tests.
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra cmake arguments for every configure step, e.g. -DKELVANE_WERROR=ON.
CMAKE_FLAGS ?=
PACKAGES := build-essential cmake g++ make pkg-config libasio-dev libssl-dev openssl \
            nlohmann-json3-dev libgtest-dev python3 python3-pytest util-linux procps strace \
            dpkg-dev file lintian adduser groff-base man-db bash-completion systemd iproute2 curl \
            prometheus haproxy nginx libnginx-mod-stream

.PHONY: all deps configure build run test clean

all: build

deps:
	@./tools/install-deps.sh $(PACKAGES)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Said before anything runs, since the first build takes minutes.
ifneq ($(filter run,$(MAKECMDGOALS)),)
$(info make run: installing what is missing and building kelvane (a few minutes the first time), then starting the demo tunnel.)
endif

run: build
	./examples/run-demo.sh $(BUILD)/kelvane

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Further front-door targets (bench, install, packaging, ...) live in mk/*.mk.
include $(wildcard mk/*.mk)
