# The two entry points of the README. Both install what is missing first and are cheap to
# run again when nothing changed.
.PHONY: demo check deps build clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh dev

demo: deps
	@bash scripts/demo.sh

check: deps
	@bash scripts/check.sh

clean:
	rm -rf build web/dist
