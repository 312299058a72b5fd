# make test: installs what is missing, builds and runs the whole suite twice,
#            once plain (build/) and once under ASan+UBSan (build-asan/).
# make demo: runs the README's walkthrough (backups, a restore, queries) against
#            the simulated vSphere.

JOBS ?= $(shell nproc)
PACKAGES = cmake g++ make pkg-config libxml2-dev libgtest-dev libgmock-dev perl libxml-libxml-perl strace
SAN_ENV = ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:exitcode=86:detect_leaks=1:strict_string_checks=1 \
          UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

.PHONY: all deps build build-asan test test-plain test-asan demo bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && apt-get install -y -qq $$missing; fi

build: deps
	cmake -S . -B build -DKDK_WERROR=ON
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DKDK_WERROR=ON -DKDK_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test-plain: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd build-asan && $(SAN_ENV) ctest -j $(JOBS) --output-on-failure

test: test-plain test-asan

demo: build
	./demo/run-demo.sh build/stage

bench: build
	./bench/backup-throughput build/stage
	./bench/restore-throughput build/stage
	./bench/large-answer build/stage

clean:
	rm -rf build build-asan
