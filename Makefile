# The two commands that matter: `make run` and `make test` (see README.md).
# Both set everything up from nothing: Python 3.12 (via pyenv when it is not on
# the PATH), the project's .venv, its dependencies, the built module, and for
# tests Debian's PostgreSQL server.

SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check
# What to install is listed once, in pyproject.toml; the versions come from the lock files.
LOCKS := requirements/deploy.txt requirements/dev.txt
REQUIREMENTS := $(PY) tools/project_deps.py
INSTALL_LOCKED := $(PIP) install -q $(addprefix -c ,$(LOCKS)) -r /dev/stdin
MODULE_SOURCES := CMakeLists.txt pyproject.toml tools/gen_script_store.py \
	$(wildcard module/*.cpp module/*.h module/*.pyi scripts/*.py)
PACKAGE_SOURCES := $(shell find host sandbox -type f -not -path '*/__pycache__/*' 2>/dev/null)
# The checkout's module is installed editable: host/ and sandbox/ are used where they are.
BUILD_MODULE := $(PIP) install -q --no-build-isolation --no-deps -e .

# A Python 3.12 that really runs: python3.12 on the PATH, else the newest pyenv 3.12.
find_python312 = $(shell \
	for c in python3.12 $$(ls -d "$$(pyenv root 2>/dev/null)"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do \
		if "$$c" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then echo "$$c"; break; fi; \
	done)

.PHONY: help venv build build-testing wheel lock run test test-clock lint format bench demo pg \
	libpq-dev patchelf browser clean

help:
	@echo "make run         set up, build, and start the sandbox and the host"
	@echo "make test        set up, build, and run every test (PostgreSQL included), then test-clock"
	@echo "make test-clock  the route and record tests again at night and across midnight in Shanghai"
	@echo "make demo        walk one typical order against a fresh sandbox and host, narrated"
	@echo "make bench       run the benchmarks and print their ratios"
	@echo "make lint        ruff and clang-format checks"
	@echo "make format      apply ruff's fixes and clang-format"
	@echo "make venv        create .venv with the dependencies; make build: also build the module"
	@echo "make wheel       build the wheel into dist/, repaired to a manylinux tag"
	@echo "make lock        pin every dependency again into requirements/*.txt"
	@echo "make pg          install Debian's PostgreSQL server when missing"
	@echo "make browser     install Debian's Chromium and a Chinese font when missing (browser tests)"
	@echo "make clean       remove the build, dist/, .venv and var/"

# What the build and the host need; `make run` stops here.
$(VENV)/.deps: pyproject.toml $(LOCKS)
	@PY312="$(call find_python312)"; \
	if [ -z "$$PY312" ]; then echo "error: no Python 3.12 found (PATH or pyenv)" >&2; exit 1; fi; \
	if [ ! -x $(PY) ]; then echo "creating $(VENV) with $$PY312"; "$$PY312" -m venv $(VENV); fi
	$(PIP) install -q --upgrade pip
	$(REQUIREMENTS) build core | $(INSTALL_LOCKED)
	@touch $@

# Tests, linters and the wheel tools, with the deployment's extras (PostgreSQL, gunicorn).
$(VENV)/.test-deps: $(VENV)/.deps
	@$(MAKE) --no-print-directory libpq-dev
	$(REQUIREMENTS) extra:postgres extra:server group:dev | $(INSTALL_LOCKED)
	@touch $@

venv: $(VENV)/.deps

$(VENV)/.built: $(VENV)/.deps $(MODULE_SOURCES)
	$(BUILD_MODULE) -Ccmake.define.SORVANE_BUILD_TESTING=OFF
	@touch $@

# Also the test-only module that runs the same loader code on test texts.
$(VENV)/.built-testing: $(VENV)/.test-deps $(MODULE_SOURCES)
	$(BUILD_MODULE) -Ccmake.define.SORVANE_BUILD_TESTING=ON
	@touch $@ $(VENV)/.built

build: $(VENV)/.built

build-testing: $(VENV)/.built-testing

# The distribution: one wheel with the module, host/ and sandbox/, repaired by auditwheel
# to the oldest manylinux tag its symbols allow.
dist/.wheel: $(VENV)/.test-deps $(MODULE_SOURCES) $(PACKAGE_SOURCES) README.md LICENSE
	@$(MAKE) --no-print-directory patchelf
	rm -rf build/wheel dist
	$(PIP) wheel -q --no-build-isolation --no-deps -Ccmake.define.SORVANE_BUILD_TESTING=OFF \
		-w build/wheel .
	@$(VENV)/bin/auditwheel repair -w dist build/wheel/sorvane-*.whl >build/wheel/repair.log 2>&1 \
		|| { cat build/wheel/repair.log; exit 1; }
	@WHEEL=$$(ls dist/sorvane-*.whl) && echo "wheel $$WHEEL" && \
		echo "tag   $$(basename $$WHEEL .whl | cut -d- -f3-)"
	@touch $@

wheel: dist/.wheel

# psycopg's C build compiles against libpq's headers (pg_config).
libpq-dev:
	@command -v pg_config >/dev/null || { echo "installing libpq-dev (Debian package)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq libpq-dev >/dev/null; }

patchelf:
	@command -v patchelf >/dev/null || { echo "installing patchelf (Debian package)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq patchelf >/dev/null; }

# Pin the dependencies again (PyPI only): the deployment's, then the build's and the tools'
# at the same versions where they meet.  Pinned versions stay unless they no longer fit;
# `make lock LOCK_FLAGS=--upgrade` moves every one to its newest release.
LOCK_FLAGS ?=
lock: $(VENV)/.deps
	$(REQUIREMENTS) group:lock | $(PIP) install -q -r /dev/stdin
	$(VENV)/bin/uv pip compile -q $(LOCK_FLAGS) pyproject.toml --extra postgres --extra server --universal \
		--python-version 3.12 --custom-compile-command "make lock" -o requirements/deploy.txt
	$(REQUIREMENTS) build group:dev | $(VENV)/bin/uv pip compile -q $(LOCK_FLAGS) - --universal \
		-c requirements/deploy.txt --python-version 3.12 --custom-compile-command "make lock" \
		-o requirements/dev.txt

run: build
	$(PY) -m host run

# Debian's PostgreSQL server for the tests on that engine (installed once).
pg:
	@if ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || command -v initdb >/dev/null 2>&1; then :; \
	else echo "installing PostgreSQL (Debian package)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq postgresql >/dev/null; fi
	@if command -v pgbouncer >/dev/null 2>&1 || [ -x /usr/sbin/pgbouncer ]; then :; \
	else echo "installing pgbouncer (Debian package)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq pgbouncer >/dev/null; fi

# The browser tests drive Debian's Chromium through Playwright; without a CJK font the pages'
# Chinese text shows as boxes in their screenshots.
browser:
	@if command -v chromium >/dev/null 2>&1 && fc-list 2>/dev/null | grep -qi wenquanyi; then :; \
	else echo "installing chromium and fonts-wqy-microhei (Debian packages)"; \
		export DEBIAN_FRONTEND=noninteractive; \
		apt-get update -qq && apt-get install -y -qq chromium fonts-wqy-microhei >/dev/null; fi

# Scripts take every name from the globals their loader runs them in: no F821 there.
lint: $(VENV)/.test-deps
	$(PY) -m ruff check host sandbox tests bench tools
	$(PY) -m ruff check --isolated --select E,F,W,B --ignore F821,E501 scripts
	$(VENV)/bin/clang-format --dry-run --Werror module/*.cpp module/*.h

format: $(VENV)/.test-deps
	$(PY) -m ruff check --fix host sandbox tests bench tools
	$(VENV)/bin/clang-format -i module/*.cpp module/*.h

test: build-testing wheel pg browser lint
	$(PY) -m pytest -q
	@$(MAKE) --no-print-directory test-clock

# Every test freezes the host clock; these runs move the process's own clock to 03:00 in
# Shanghai (in another time zone) and to the last seconds before midnight there, so a test
# that reads the real clock instead fails here whatever hour CI runs at.  SQLite only: short.
CLOCK_TESTS := tests/routes tests/addon tests/framework
test-clock: build-testing
	TZ=America/Los_Angeles $(PY) -m pytest -q -p no:cacheprovider -m "not postgresql" \
		--process-clock 2026-01-31T19:00:00 $(CLOCK_TESTS)
	$(PY) -m pytest -q -p no:cacheprovider -m "not postgresql" \
		--process-clock 2026-03-31T15:59:50 $(CLOCK_TESTS)

bench: build-testing pg
	@for b in bench/[!_]*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

demo: build
	$(PY) -m host demo

clean:
	rm -rf build dist $(VENV) var .pytest_cache
