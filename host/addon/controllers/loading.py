"""Loading a controller class from the `sorvane` store.

Each loader executes its script in the globals of the frame that calls it,
so the call itself has to be written in the controller module; this file only
supplies the fall-back for a checkout where the extension is not built yet.
"""

from __future__ import annotations

import logging
from types import ModuleType

from host.framework import http

_logger = logging.getLogger(__name__)

try:
    import sorvane as _sorvane
except ImportError:  # not built yet: the host still starts and answers 404
    _sorvane = None

sorvane: ModuleType | None = _sorvane


def placeholder(class_name: str, module_name: str) -> type:
    """A controller class without routes, standing in for an unbuilt store."""
    _logger.warning("sorvane is not built: %s serves no routes", class_name)
    return type(class_name, (http.Controller,), {"__module__": module_name})
