"""Print requirements listed in pyproject.toml, one a line, for pip or the lock tool.

    python tools/project_deps.py build core           build-system and [project] dependencies
    python tools/project_deps.py extras group:dev     every extra's, and a dependency group's

pyproject.toml stays the one place that lists them; the Makefile never repeats one.
"""

from __future__ import annotations

import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def _group(groups: dict, name: str) -> list[str]:
    found: list[str] = []
    for entry in groups[name]:
        if isinstance(entry, dict):
            found.extend(_group(groups, entry["include-group"]))
        else:
            found.append(entry)
    return found


def requirements(parts: list[str], pyproject: dict) -> list[str]:
    project = pyproject["project"]
    found: list[str] = []
    for part in parts:
        if part == "build":
            found.extend(pyproject["build-system"]["requires"])
        elif part == "core":
            found.extend(project["dependencies"])
        elif part == "extras":
            for extra in project.get("optional-dependencies", {}).values():
                found.extend(extra)
        elif part.startswith("extra:"):
            found.extend(project["optional-dependencies"][part.removeprefix("extra:")])
        elif part.startswith("group:"):
            found.extend(_group(pyproject["dependency-groups"], part.removeprefix("group:")))
        else:
            raise SystemExit(f"unknown part {part!r}: build, core, extras, extra:NAME, group:NAME")
    return list(dict.fromkeys(found))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    print("\n".join(requirements(sys.argv[1:], tomllib.loads(PYPROJECT.read_text("utf-8")))))
