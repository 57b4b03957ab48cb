"""Numbering of orders and refunds.

Each number is a payment reference (`out_trade_no`, `out_refund_no`): 6 to 32
letters and digits, unique.  They come from the layer's sequences: a prefix,
the UTC date, and a counter.  `install_sequences(env)` declares them once per
database; should one be missing, a time-and-random number stands in.
"""

from __future__ import annotations

import secrets

from host.framework import clock

SEQUENCES = {
    # code: (name, prefix, padding)
    "sale.order": ("Orders", "SO%(y)s%(month)s%(day)s", 6),
    "sale.refund.order": ("Refunds", "RF%(y)s%(month)s%(day)s", 6),
}


def install_sequences(env) -> None:
    """Declare the numbering sequences that are missing (safe to run again)."""
    sequences = env["ir.sequence"].sudo()
    for code, (name, prefix, padding) in SEQUENCES.items():
        if not sequences.search_count([("code", "=", code)]):
            sequences.create({"name": name, "code": code, "prefix": prefix, "padding": padding})


def next_number(env, code: str) -> str:
    number = env["ir.sequence"].sudo().next_by_code(code)
    if number:
        return number
    prefix = SEQUENCES[code][1][:2]
    return f"{prefix}{clock.now():%y%m%d%H%M%S}{secrets.token_hex(4).upper()}"
