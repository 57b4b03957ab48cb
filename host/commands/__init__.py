"""The operator's commands of `python -m host`: orders, refund, coupons, catalogue.

Each module adds one command to the parser (`add_to(commands)`) and runs it on
the database of the settings (`--db`, SORVANE_DB_URL), as `serve` does.
"""

from typing import Any

from host.commands import catalogue, coupons, orders, refund

OPERATOR_COMMANDS = (orders, refund, coupons, catalogue)


def add_operator_commands(commands: Any) -> None:
    """Add each command to `commands` (the parser's subparsers)."""
    for module in OPERATOR_COMMANDS:
        module.add_to(commands)
