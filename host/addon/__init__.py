"""The meal-ordering addon: records, helpers, controllers, demo data.

`prepare_database(database, seed=...)` readies a database for the addon:
tables of every model, the numbering sequences, and the demo data on request.
"""

from __future__ import annotations

from typing import Any


def prepare_database(database: Any, seed: bool = False) -> bool:
    """Create the tables and sequences; seed the demo data when asked.

    Safe to run on every start.  Returns whether the demo data was written now.
    """
    import host.addon.models  # noqa: F401 - declares the models before the schema is built
    from host.addon.data import seed as seed_demo
    from host.addon.models.sequences import install_sequences
    from host.framework.api import Environment

    database.init_schema()
    with database.cursor() as cr:
        env = Environment(cr)
        install_sequences(env)
        return seed_demo(env) if seed else False
