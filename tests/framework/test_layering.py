"""The framework's modules form a tree of imports: each loads alone, none imports in a function."""

from __future__ import annotations

import ast
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

import host.framework

FRAMEWORK = Path(host.framework.__file__).parent
# imported where they are needed, so that a deployment without them still runs
OPTIONAL = {"gunicorn.app.base", "gunicorn.glogging", "host.framework.db.postgres"}


def _modules() -> list[str]:
    found = ["host.framework"]
    for info in pkgutil.walk_packages([str(FRAMEWORK)], "host.framework."):
        found.append(info.name)
    return sorted(found)


def _source(module: str) -> Path:
    relative = module.split(".")[2:]
    path = FRAMEWORK.joinpath(*relative)
    return path / "__init__.py" if path.is_dir() else path.with_suffix(".py")


def _imports(module: str) -> tuple[set[str], list[tuple[int, str]]]:
    """Framework modules imported at run time at the top; imports found inside functions."""
    tree = ast.parse(_source(module).read_text(encoding="utf-8"))
    top: set[str] = set()
    nested: list[tuple[int, str]] = []
    known = set(_modules())

    def targets(node: ast.Import | ast.ImportFrom) -> list[str]:
        if isinstance(node, ast.Import):
            return [alias.name for alias in node.names]
        base = node.module or ""
        return [f"{base}.{a.name}" if f"{base}.{a.name}" in known else base for a in node.names]

    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            top.update(t for t in targets(node) if t in known)
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            for inner in ast.walk(node):
                if isinstance(inner, (ast.Import, ast.ImportFrom)):
                    nested.extend((inner.lineno, t) for t in targets(inner) if t not in OPTIONAL)
    return top - {module}, nested


@pytest.mark.parametrize("module", _modules())
def test_each_module_imports_alone_in_a_fresh_interpreter(module):
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True,
                          text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr


def test_the_import_graph_has_no_cycle_and_no_import_in_a_function():
    graph = {}
    for module in _modules():
        graph[module], nested = _imports(module)
        assert not nested, f"{module} imports inside a function: {nested}"
    state: dict[str, str] = {}

    def visit(module: str, path: list[str]) -> None:
        if state.get(module) == "done":
            return
        assert state.get(module) != "open", "import cycle: " + " -> ".join(path + [module])
        state[module] = "open"
        for imported in sorted(graph[module]):
            # a submodule's package runs first; its __init__ importing the submodule is no cycle
            if module.startswith(imported + "."):
                continue
            visit(imported, path + [module])
        state[module] = "done"

    for module in graph:
        visit(module, [])
