"""Arrows point down: who may import whom outside the framework."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _imported(path: Path) -> set[str]:
    """Every module named by an import anywhere in the file (functions included)."""
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            found.update([node.module] + [f"{node.module}.{a.name}" for a in node.names])
    return found


@pytest.mark.parametrize(
    ("files", "forbidden"),
    [
        ("sandbox/*.py", ("host.framework", "host.cli", "host.demo", "host.addon.models",
                          "host.addon.helpers", "host.addon.controllers")),
        ("host/cli.py", ("host.demo",)),
        ("host/demo.py", ("host.cli",)),
        ("bench/*.py", ("tests",)),
        ("host/framework/**/*.py", ("host.addon", "host.cli", "host.demo", "host.processes",
                                    "sandbox")),
    ],
)
def test_no_import_points_up_or_sideways(files, forbidden):
    for path in sorted(ROOT.glob(files)):
        wrong = {name for name in _imported(path)
                 if any(name == f or name.startswith(f + ".") for f in forbidden)}
        assert not wrong, f"{path.relative_to(ROOT)} imports {sorted(wrong)}"
