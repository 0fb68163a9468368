# Thin wrapper over CMake. Missing Debian packages are installed first.
#   make run ARGS="-d 1000"   build, then run the program
#   make test                 every test: the release build, the same tests built with
#                             AddressSanitizer and UndefinedBehaviorSanitizer, and
#                             30 seconds of fuzzing for each fuzz target
#   make quick-test           only the release build's tests

BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
PACKAGES = cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev libflint-dev clang libclang-rt-dev

.PHONY: all deps build run test quick-test sanitize-test fuzz clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/digit_churn $(ARGS)

quick-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900

sanitize-test: deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Release -DDIGIT_CHURN_SANITIZE=ON
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 900

fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
	  -DDIGIT_CHURN_FUZZ=ON -DDIGIT_CHURN_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target options_fuzz suspend_file_fuzz checkpoint_fuzz
	@for t in options suspend_file checkpoint; do \
	  work=$$(mktemp -d); \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  ./build-fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 \
	    -malloc_limit_mb=4096 -print_final_stats=1 $$work fuzz/corpus/$$t 2>build-fuzz/$$t.log \
	    || { tail -n 40 build-fuzz/$$t.log; rm -rf $$work; exit 1; }; \
	  grep -E '^(stat::number_of_executed_units|Done)' build-fuzz/$$t.log; \
	  rm -rf $$work; \
	done

test: fuzz sanitize-test quick-test

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz build-bench
