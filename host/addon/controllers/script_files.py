"""Tracebacks that name the script a controller came from.

A loader executes its script from text, so its functions say `File "<string>"`.
`name_script(cls, "order_controller")` gives every function of the class (route
wrappers, the methods they wrap, lambdas inside them) the file name
`scripts/order_controller.py`, and the file's own line numbers: the stored text
starts with one line more than the file.
"""

from __future__ import annotations

import types
from typing import Any

LOADED_FILENAME = "<string>"
LINES_BEFORE_SCRIPT = 1


def _renamed(code: types.CodeType, filename: str) -> types.CodeType:
    if code.co_filename != LOADED_FILENAME:
        return code
    consts = tuple(_renamed(c, filename) if isinstance(c, types.CodeType) else c
                   for c in code.co_consts)
    # Line numbers inside a code object count from its first line.
    return code.replace(co_filename=filename, co_consts=consts,
                        co_firstlineno=code.co_firstlineno - LINES_BEFORE_SCRIPT)


def _cell_value(cell: Any) -> Any:
    try:
        return cell.cell_contents
    except ValueError:  # an empty cell
        return None


def _functions(value: Any, seen: set[int]) -> Any:
    """The plain functions reachable from a class member through its wrappers."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, (staticmethod, classmethod)):
            item = item.__func__
        if not isinstance(item, types.FunctionType) or id(item) in seen:
            continue
        seen.add(id(item))
        yield item
        stack.extend(getattr(item, name, None) for name in ("__wrapped__", "original_endpoint"))
        stack.extend(_cell_value(cell) for cell in item.__closure__ or ())


def name_script(cls: type, script: str) -> type:
    filename = f"scripts/{script}.py"
    seen: set[int] = set()
    for value in vars(cls).values():
        for function in _functions(value, seen):
            function.__code__ = _renamed(function.__code__, filename)
    return cls
