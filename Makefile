# Varnholt Zorla: the two commands a fresh machine needs are `make start`
# and `make test`; both install what is missing first.

BUILD_DIR   := build
RELEASE_DIR := build/release
FUZZ_DIR    := build/fuzz
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 60

CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORLA_SANITIZE=ON -DZORLA_BUILD_TESTS=ON

.PHONY: all deps bench-deps build start test bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(BUILD_DIR)

start: build
	@scripts/start-system $(BUILD_DIR)/bin

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Packages only the benchmarks use (faiss, the memory index's peer).
bench-deps:
	@if ! dpkg -s libfaiss-dev >/dev/null 2>&1; then \
	  sudo=""; if [ "$$(id -u)" -ne 0 ]; then sudo=sudo; fi; \
	  echo "bench-deps: installing libfaiss-dev"; \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -q --no-install-recommends libfaiss-dev; \
	fi

bench: deps bench-deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DZORLA_BUILD_TESTS=OFF -DZORLA_BUILD_BENCH=ON >/dev/null
	@ninja -C $(RELEASE_DIR)
	@for program in $(RELEASE_DIR)/bin/bench-*; do echo "== $$program"; "$$program"; done
	@bench/http_health.sh $(RELEASE_DIR)/bin/varnholt-zorla-daemon

fuzz: deps
	@CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORLA_SANITIZE=ON \
	  -DZORLA_BUILD_TESTS=OFF -DZORLA_BUILD_FUZZ=ON >/dev/null
	@ninja -C $(FUZZ_DIR)
	@mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds
	@cp tests/records/golden/*/*.in fuzz/corpus/records/* $(FUZZ_DIR)/seeds/ 2>/dev/null || true
	@$(FUZZ_DIR)/bin/fuzz-records -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus $(FUZZ_DIR)/seeds
	@mkdir -p $(FUZZ_DIR)/http-corpus
	@$(FUZZ_DIR)/bin/fuzz-http-request -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -dict=fuzz/http_request.dict -artifact_prefix=$(FUZZ_DIR)/http- $(FUZZ_DIR)/http-corpus fuzz/corpus/http

clean:
	rm -rf $(BUILD_DIR)
