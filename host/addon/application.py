"""The addon's WSGI application: the framework's, serving the addon's controllers."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from host.addon import settings
from host.addon.controllers import CONTROLLERS
from host.addon.operators import is_operator
from host.framework import http


def make_app(database: Any, controllers: Iterable[type] | None = None) -> http.Application:
    """The application serving `controllers` (default: the five addon controllers)."""
    return http.Application(database, CONTROLLERS if controllers is None else controllers,
                            max_body_bytes=settings.current.max_body_bytes,
                            operator_check=is_operator)
