# The two commands a user needs: `make run ARGS="scan-dir <dir>"` and `make test`.
# A checkout inside a temporary folder (/tmp, /var/tmp or /dev/shm, matched
# by whole path components, so /home/u/tmpwork is not one) builds elsewhere:
# the monitor treats programs run from temporary folders as suspect. That is
# /var/cache when it can be written, else the user's own cache folder.
TEMP_CHECKOUT := $(filter /tmp /tmp/% /var/tmp /var/tmp/% /dev/shm /dev/shm/%,$(CURDIR))
ifneq ($(TEMP_CHECKOUT),)
BUILD_CACHE := $(if $(shell test -w /var/cache && echo yes),/var/cache,$(HOME)/.cache)
BUILD_DIR ?= $(BUILD_CACHE)/halvane-build$(subst /,-,$(CURDIR))
else
BUILD_DIR ?= build
endif
ARGS ?= scan-dir .
JOBS ?= $(shell nproc)

.PHONY: run test build program setup clean

setup:
	@./tools/setup-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja

# What `run` needs: scanctl, its rules and the eBPF objects. The tests and
# benchmarks are built by `test` (or `build`).
program: setup $(BUILD_DIR)/build.ninja
	@echo "Building scanctl in $(BUILD_DIR) (a first build takes a minute or two)"
	cmake --build $(BUILD_DIR) -j $(JOBS) --target halvane_program

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# scanctl's exit code is its answer, not a failure of the build, so the last
# line says what it was. make can only end with 0 or 2 and adds an "Error"
# line of its own to any failing recipe: an answer (0, 1, 2, 3) ends make with 0,
# named on that line; anything else (a crash, no binary) fails as usual.
# Scripts that need the code run $(BUILD_DIR)/bin/scanctl themselves.
run: program
	@$(BUILD_DIR)/bin/scanctl $(ARGS); code=$$?; \
	case $$code in \
	0) echo "scanctl exit code 0: done, nothing was flagged" ;; \
	1) echo "scanctl exit code 1: something was flagged, or the command was refused (see above)" ;; \
	2) echo "scanctl exit code 2: something could not be read, nothing was flagged (see above)" ;; \
	3) echo "scanctl exit code 3: the report could not be written" ;; \
	*) echo "scanctl exit code $$code: scanctl did not finish"; exit $$code ;; \
	esac

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
