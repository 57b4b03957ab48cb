# The two commands that matter: `make run` and `make test` (see README.md).
# Both set everything up from nothing: Python 3.12 (via pyenv when it is not on
# the PATH), the project's .venv, its dependencies, the built module, and for
# tests Debian's PostgreSQL server.

SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
BUILD_REQS := "pybind11>=2.11,<3" "scikit-build-core>=0.10"
MODULE_SOURCES := CMakeLists.txt pyproject.toml tools/gen_script_store.py \
	$(wildcard module/*.cpp module/*.h scripts/*.py)

# A Python 3.12 that really runs: python3.12 on the PATH, else the newest pyenv 3.12.
find_python312 = $(shell \
	for c in python3.12 $$(ls -d "$$(pyenv root 2>/dev/null)"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do \
		if "$$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then echo "$$c"; break; fi; \
	done)

.PHONY: help venv build run test test-clock lint format bench demo pg clean

help:
	@echo "make run         set up, build, and start the sandbox and the host"
	@echo "make test        set up, build, and run every test (PostgreSQL included), then test-clock"
	@echo "make test-clock  the route and record tests again at night and across midnight in Shanghai"
	@echo "make demo        walk one typical order against a fresh sandbox and host, narrated"
	@echo "make bench       run the benchmarks and print their ratios"
	@echo "make lint        ruff and clang-format checks"
	@echo "make format      apply ruff's fixes and clang-format"
	@echo "make venv        create .venv with the dependencies; make build: also build the module"
	@echo "make pg          install Debian's PostgreSQL server when missing"
	@echo "make clean       remove the build, .venv and var/"

$(VENV)/.deps: pyproject.toml
	@PY312="$(call find_python312)"; \
	if [ -z "$$PY312" ]; then echo "error: no Python 3.12 found (PATH or pyenv)" >&2; exit 1; fi; \
	if [ ! -x $(PY) ]; then echo "creating $(VENV) with $$PY312"; "$$PY312" -m venv $(VENV); fi
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $(BUILD_REQS)
	$(PY) tools/project_deps.py | $(PIP) install -q -r /dev/stdin
	@touch $@

venv: $(VENV)/.deps

# The module, and the test-only module that runs the same loader code on test texts.
$(VENV)/.built: $(VENV)/.deps $(MODULE_SOURCES)
	$(PIP) install -q --no-build-isolation --no-deps -Ccmake.define.SORVANE_BUILD_TESTING=ON .
	@touch $@

build: $(VENV)/.built

run: build
	$(PY) -m host run

# Debian's PostgreSQL server for the tests on that engine (installed once).
pg:
	@if ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || command -v initdb >/dev/null 2>&1; then :; \
	else echo "installing PostgreSQL (Debian package)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq postgresql >/dev/null; fi

# Scripts take every name from the globals their loader runs them in: no F821 there.
lint: venv
	$(PY) -m ruff check host sandbox tests bench tools
	$(PY) -m ruff check --isolated --select E,F,W,B --ignore F821,E501 scripts
	$(VENV)/bin/clang-format --dry-run --Werror module/*.cpp module/*.h

format: venv
	$(PY) -m ruff check --fix host sandbox tests bench tools
	$(VENV)/bin/clang-format -i module/*.cpp module/*.h

test: build pg lint
	$(PY) -m pytest -q
	@$(MAKE) --no-print-directory test-clock

# Every test freezes the host clock; these runs move the process's own clock to 03:00 in
# Shanghai (in another time zone) and to the last seconds before midnight there, so a test
# that reads the real clock instead fails here whatever hour CI runs at.  SQLite only: short.
CLOCK_TESTS := tests/routes tests/addon tests/framework
test-clock: build
	TZ=America/Los_Angeles $(PY) -m pytest -q -p no:cacheprovider -m "not postgresql" \
		--process-clock 2026-01-31T19:00:00 $(CLOCK_TESTS)
	$(PY) -m pytest -q -p no:cacheprovider -m "not postgresql" \
		--process-clock 2026-03-31T15:59:50 $(CLOCK_TESTS)

bench: build pg
	@for b in bench/[!_]*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

demo: build
	$(PY) -m host demo

clean:
	rm -rf build $(VENV) var .pytest_cache
