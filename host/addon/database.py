"""`prepare_database(database, seed=...)`: a database readied for the addon.

Tables of every model, the numbering sequences, and the demo data on request.
"""

from __future__ import annotations

from typing import Any

import host.addon.models  # noqa: F401 - declares the models before the schema is built
from host.addon.data import seed as seed_demo
from host.addon.models.sequences import install_sequences
from host.framework.db import RetryableError, UniqueViolation
from host.framework.environment import Environment
from host.framework.schema import init_schema


def prepare_database(database: Any, seed: bool = False) -> bool:
    """Create the tables and sequences; seed the demo data when asked.

    Safe to run on every start.  Returns whether the demo data was written now.
    """
    init_schema(database)
    try:
        with database.cursor() as cr:
            # The middleware token's setting exists from the start (empty until the
            # first login), so that a renewal always has a row to hold.
            params = Environment(cr)["ir.config_parameter"].sudo()
            if not params.search_count([("key", "=", "token")]):
                params.create({"key": "token", "value": ""})
    except (RetryableError, UniqueViolation):
        pass  # another host starting at the same moment made it
    with database.cursor() as cr:
        env = Environment(cr)
        install_sequences(env)
        return seed_demo(env) if seed else False
