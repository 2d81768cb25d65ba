# Varnholt Zorla: the two commands a fresh machine needs are `make start`
# and `make test`; both install what is missing first.
#
# Build folders:
#   build/       what users start: the programs, the bridge and the test
#                tools, optimised, without sanitizers (and the benchmarks)
#   build/test/  every test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   build/tsan/  the concurrency tests, with ThreadSanitizer
#   build/fuzz/  the libFuzzer targets (clang)
#   build/node/  the Node.js that scripts/install-deps downloads when the
#                system's is too old for the web bridge; each build links it
#                as bin/node

BUILD_DIR := build
TEST_DIR  := build/test
TSAN_DIR  := build/tsan
FUZZ_DIR  := build/fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# The modules whose tests run under ThreadSanitizer: those with threads of
# their own (ctest labels, one per test folder).
TSAN_LABELS := daemon daemon_context daemon_http daemon_runs http analytics platform state owned_jobs memory_index

# Every option is given in each, so that a value left in a folder's CMake
# cache by an earlier configuration (a sanitizer in the Release folder, say)
# never survives.
START_FLAGS := -DCMAKE_BUILD_TYPE=Release -DZORLA_SANITIZE=OFF -DZORLA_TSAN=OFF -DZORLA_BUILD_TESTS=OFF \
               -DZORLA_BUILD_TOOLS=ON -DZORLA_BUILD_BENCH=ON -DZORLA_BUILD_FUZZ=OFF
TEST_FLAGS  := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORLA_SANITIZE=ON -DZORLA_TSAN=OFF -DZORLA_BUILD_TESTS=ON \
               -DZORLA_BUILD_TOOLS=ON -DZORLA_BUILD_BENCH=OFF -DZORLA_BUILD_FUZZ=OFF
TSAN_FLAGS  := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORLA_SANITIZE=OFF -DZORLA_TSAN=ON -DZORLA_BUILD_TESTS=ON \
               -DZORLA_BUILD_TOOLS=ON -DZORLA_BUILD_BENCH=OFF -DZORLA_BUILD_FUZZ=OFF
FUZZ_FLAGS  := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORLA_SANITIZE=ON -DZORLA_TSAN=OFF -DZORLA_BUILD_TESTS=OFF \
               -DZORLA_BUILD_TOOLS=OFF -DZORLA_BUILD_BENCH=OFF -DZORLA_BUILD_FUZZ=ON

empty :=
space := $(empty) $(empty)
TSAN_LABEL_REGEX := ^($(subst $(space),|,$(TSAN_LABELS)))$$

# Configures build folder $(1) with flags $(2) (and environment $(3)) when
# it has not been, or was with other flags; afterwards ninja re-runs CMake by
# itself whenever a CMakeLists.txt changes. `reconfigure` always runs CMake.
define configure
	@if [ ! -f $(1)/build.ninja ] || [ "$$(cat $(1)/zorla-flags 2>/dev/null)" != "$(strip $(2))" ]; then \
	  $(3) cmake -S . -B $(1) -G Ninja $(2) >/dev/null && echo "$(strip $(2))" > $(1)/zorla-flags; \
	fi
endef
define reconfigure
	@$(3) cmake -S . -B $(1) -G Ninja $(2) >/dev/null && echo "$(strip $(2))" > $(1)/zorla-flags
endef

.PHONY: all deps start install-desktop test tsan-test bench fuzz clean

all: start

deps:
	@scripts/install-deps

# With a display (and the desktop shell built) the desktop shell starts and
# brings the local services up itself; without one, the services start alone.
start: deps
	$(call configure,$(BUILD_DIR),$(START_FLAGS))
	@ninja -C $(BUILD_DIR) -j $(JOBS) zorla_programs
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ] && [ -x $(BUILD_DIR)/bin/varnholt_zorla ]; then \
	  scripts/start-desktop $(BUILD_DIR)/bin; \
	else \
	  scripts/start-system $(BUILD_DIR)/bin; \
	fi

# Registers the desktop shell of build/bin with the desktop: its .desktop
# file in ~/.local/share/applications (XDG_DATA_HOME), as the handler of
# zorla: links. Run by the user, never by the other targets.
APPLICATIONS_DIR := $(or $(XDG_DATA_HOME),$(HOME)/.local/share)/applications
install-desktop:
	@test -x $(BUILD_DIR)/bin/varnholt_zorla || { echo "Run make start first: $(BUILD_DIR)/bin/varnholt_zorla is not built." >&2; exit 1; }
	@mkdir -p "$(APPLICATIONS_DIR)"
	@sed 's|@PROGRAM@|$(abspath $(BUILD_DIR))/bin/varnholt_zorla|' src/desktop/resources/linux/varnholt-zorla.desktop.in \
	  > "$(APPLICATIONS_DIR)/varnholt-zorla.desktop"
	@if command -v xdg-mime >/dev/null; then xdg-mime default varnholt-zorla.desktop x-scheme-handler/zorla; fi
	@if command -v update-desktop-database >/dev/null; then update-desktop-database "$(APPLICATIONS_DIR)"; fi
	@echo "Installed $(APPLICATIONS_DIR)/varnholt-zorla.desktop (zorla: links open Varnholt Zorla)"

test: deps
	$(call configure,$(TEST_DIR),$(TEST_FLAGS))
	@ninja -C $(TEST_DIR) -j $(JOBS)
	@ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

tsan-test: deps
	$(call configure,$(TSAN_DIR),$(TSAN_FLAGS))
	@ninja -C $(TSAN_DIR) -j $(JOBS) $(addprefix tests-,$(TSAN_LABELS))
	@ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L '$(TSAN_LABEL_REGEX)'

# The benchmarks build into the folder of `make start` (the same Release
# build); CMake runs again so that it finds faiss once it is installed.
bench: deps
	@scripts/install-deps bench
	$(call reconfigure,$(BUILD_DIR),$(START_FLAGS))
	@ninja -C $(BUILD_DIR) -j $(JOBS)
	@for program in $(BUILD_DIR)/bin/bench-*; do echo "== $$program"; "$$program"; done
	@bench/http_health.sh $(BUILD_DIR)/bin/varnholt-zorla-daemon
	@bench/tray_idle.sh $(BUILD_DIR)/bin

fuzz: deps
	$(call configure,$(FUZZ_DIR),$(FUZZ_FLAGS),CXX=clang++)
	@ninja -C $(FUZZ_DIR) -j $(JOBS)
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds
	@cp tests/records/golden/*/*.in fuzz/corpus/records/* $(FUZZ_DIR)/seeds/ 2>/dev/null || true
	@$(FUZZ_DIR)/bin/fuzz-records -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds
	@mkdir -p $(FUZZ_DIR)/http-corpus
	@$(FUZZ_DIR)/bin/fuzz-http-request -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -dict=fuzz/http_request.dict -artifact_prefix=$(FUZZ_DIR)/http- $(FUZZ_DIR)/http-corpus fuzz/corpus/http

clean:
	rm -rf $(BUILD_DIR)
