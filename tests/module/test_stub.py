"""The type stub shipped beside the module names exactly what the module offers."""

import ast
import inspect
from pathlib import Path

import sorvane

STUB = Path(__file__).resolve().parents[2] / "module" / "sorvane.pyi"


def test_the_stub_declares_each_loader_positional_only_and_the_version():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    public = {name for name in dir(sorvane) if not name.startswith("_")}
    assert set(functions) == public
    for node in functions.values():
        assert [arg.arg for arg in node.args.posonlyargs] == ["arg0"]
        assert not node.args.args and not node.args.kwonlyargs
        assert "(arg0: object) -> object" in inspect.getdoc(getattr(sorvane, node.name))
    declared = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert declared == {"__version__"} and isinstance(sorvane.__version__, str)
