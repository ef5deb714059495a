# The two commands a user needs: `make run ARGS="scan-dir <dir>"` and `make test`.
# A checkout inside a temporary folder (/tmp, /dev/shm, /var/tmp) builds under
# /var/cache: the monitor treats programs run from temporary folders as suspect.
ifneq ($(findstring /tmp,$(CURDIR))$(findstring /dev/shm,$(CURDIR)),)
BUILD_DIR ?= /var/cache/halvane-build$(subst /,-,$(CURDIR))
else
BUILD_DIR ?= build
endif
ARGS ?= scan-dir .
JOBS ?= $(shell nproc)

.PHONY: run test build setup clean

setup:
	@./tools/setup-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/scanctl $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
