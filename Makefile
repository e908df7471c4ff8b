# The two commands of the README:
#   make run   install what is missing, build Release, start the program
#   make test  install what is missing, build, run every test (Release, then ASan+UBSan)
JOBS ?= $(shell nproc)
RELEASE := build/release
ASAN := build/asan

.PHONY: run test setup release asan test-release test-asan fuzz bench clean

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

test: test-release test-asan

fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUANZOP_FUZZ=ON -DQUANZOP_GUI=OFF -DQUANZOP_TESTS=OFF -DQUANZOP_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS)

bench: release
	bash bench/run.sh

clean:
	rm -rf build
