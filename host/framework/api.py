"""Decorators and the Environment, as the mature framework's `api` module names them."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from host.framework.environment import Environment

__all__ = ["Environment", "constrains", "depends", "model", "returns"]


def depends(*paths: str) -> Callable:
    """Name the fields a computed field is computed from ('qty', 'line_ids.total')."""

    def decorate(method: Callable) -> Callable:
        method._depends = paths
        return method

    return decorate


def constrains(*names: str) -> Callable:
    """Run the method after create/write of the named fields; it raises ValidationError."""

    def decorate(method: Callable) -> Callable:
        method._constrains = names
        return method

    return decorate


def _passthrough(*args: Any) -> Any:
    if len(args) == 1 and callable(args[0]):
        return args[0]
    return lambda method: method


model = returns = _passthrough
