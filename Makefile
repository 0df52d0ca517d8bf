# The two commands of the README, plus the pieces they are made of.
.PHONY: run test check setup build clean install

run:
	./scripts/run.sh

test:
	./scripts/test.sh

setup:
	./scripts/setup.sh

build:
	./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The quick loop: the plain build and the unit tests, nothing installed.
check: build
	ctest --test-dir build/plain -L '^unit$$' -j "$$(nproc)" --output-on-failure

# The launcher and its menu entry under PREFIX, the helper in the user's data
# directory (see cmake/install.cmake). Per user: no root needed.
PREFIX ?= $(HOME)/.local
install:
	ZV_TARGETS="helper launcher" ./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --install build/plain --prefix "$(PREFIX)"

clean:
	rm -rf build
