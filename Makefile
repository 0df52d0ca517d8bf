# The two commands of the README, plus the pieces they are made of.
.PHONY: run test setup build clean

run:
	./scripts/run.sh

test:
	./scripts/test.sh

setup:
	./scripts/setup.sh

build:
	./scripts/build.sh build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo

clean:
	rm -rf build
