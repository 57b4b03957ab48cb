"""The lock files pin everything pyproject.toml asks for, at versions it accepts: a requirement
added without `make lock` would otherwise be installed unpinned, untested as shipped."""

from __future__ import annotations

import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from tools.project_deps import requirements

REPO = Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((REPO / "pyproject.toml").read_text(encoding="utf-8"))


def pins(lock: str) -> dict[str, str]:
    pinned = {}
    for line in (REPO / "requirements" / lock).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].split(";", 1)[0].strip()
        if line:
            name, version = line.split("==")
            pinned[canonicalize_name(name)] = version.strip()
    return pinned


@pytest.mark.parametrize(
    ("lock", "parts"),
    [
        ("deploy.txt", ["core", "extra:postgres", "extra:server"]),
        ("dev.txt", ["build", "group:dev"]),
    ],
)
def test_each_requirement_is_pinned_at_a_version_it_accepts(lock, parts):
    pinned = pins(lock)
    for text in requirements(parts, PYPROJECT):
        requirement = Requirement(text)
        name = canonicalize_name(requirement.name)
        assert name in pinned, f"{text} is not in requirements/{lock}: make lock"
        assert requirement.specifier.contains(pinned[name], prereleases=True), (
            f"requirements/{lock} pins {name}=={pinned[name]}, outside {text}: make lock")
        for extra in requirement.extras:  # psycopg[c] brings psycopg-c
            if extra in ("c", "binary"):
                assert canonicalize_name(f"{name}-{extra}") in pinned


def test_the_locks_agree_where_they_meet():
    deploy, dev = pins("deploy.txt"), pins("dev.txt")
    assert {name: dev[name] for name in deploy.keys() & dev.keys()} == {
        name: deploy[name] for name in deploy.keys() & dev.keys()}
