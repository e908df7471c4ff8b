# The two commands of the README:
#   make run   install what is missing, build Release, start the program
#   make test  install what is missing, build, run every test (Release, then ASan+UBSan)
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan

.PHONY: run test setup release asan test-release test-asan fuzz fuzz-smoke bench clean

setup:
	@bash scripts/setup.sh

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUANZOP_SANITIZE=ON \
	  -DQUANZOP_GUI=OFF -DQUANZOP_BENCH=OFF

release: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS)

run: release
	@if [ -x $(RELEASE)/window/quanzop ]; then exec $(RELEASE)/window/quanzop; \
	else $(RELEASE)/cli/quanzop-cli --help; fi

test-release: release
	cd $(RELEASE) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE slow

test: test-release test-asan fuzz-smoke

fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUANZOP_FUZZ=ON -DQUANZOP_GUI=OFF -DQUANZOP_TESTS=OFF -DQUANZOP_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_operands

# A short run of the fuzz target from its seed corpus (FUZZ_SECONDS to taste).
FUZZ_SECONDS ?= 60
fuzz-smoke: fuzz
	rm -rf build/fuzz/corpus && mkdir -p build/fuzz/corpus build/fuzz/artifacts && cp fuzz/corpus/* build/fuzz/corpus/
	build/fuzz/fuzz/fuzz_operands -max_total_time=$(FUZZ_SECONDS) -max_len=2048 -timeout=20 \
	  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/ build/fuzz/corpus \
	  2>&1 | tail -n 12
	@test -z "$$(ls build/fuzz/artifacts)" || { echo "fuzz: crash inputs in build/fuzz/artifacts"; exit 1; }

bench: release
	bash bench/run.sh

clean:
	rm -rf build
