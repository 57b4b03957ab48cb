"""`python -m host refund ORDER [--lines ID ...] --reason TEXT`, `... refund retry REFUND`."""

from __future__ import annotations

import argparse
from typing import Any

from host.addon.operations.refunds import RefundOutcome, refund_order, retry_refund
from host.commands.common import add_common, run, table, yuan
from host.commands.orders import find

DESCRIPTION = """\
Refund a paid order, whole (what is left of its payment) or some of its lines
(each its own price), in any state, with a reason; or ask WeChat Pay again for
a refund it did not take:

  refund SO260302000001 --reason "门店停业"
  refund 12 --lines 31 32 --reason "饮料洒了"
  refund retry 7

Exits 1, with the reason, when the refund is refused (beyond what was paid, say).
"""


def add_to(commands: Any) -> None:
    refund = commands.add_parser("refund", help="refund an order or some of its lines; retry",
                                 description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    refund.add_argument("order", metavar="ORDER|retry",
                        help="the order's id or number; or `retry` and a refund's id")
    refund.add_argument("refund", nargs="?", type=int, metavar="REFUND",
                        help="with `retry`: the refund's id")
    refund.add_argument("--lines", nargs="+", type=int, metavar="LINE",
                        help="ids of the lines to refund (default: the whole order)")
    refund.add_argument("--reason", help="why (required for a refund; sent to WeChat Pay)")
    add_common(refund)
    refund.set_defaults(func=cmd_refund, parser=refund)


def outcome_lines(outcome: RefundOutcome) -> list[str]:
    lines = [f"order {outcome.order_name}: {yuan(outcome.fen)} asked back"]
    lines += table([(r.id, r.name, r.state, yuan(r.fen), r.line_id or "order", r.remark)
                    for r in outcome.refunds],
                   ("id", "number", "state", "amount", "of", "WeChat Pay"))
    if any(r.state != "processing" and r.state != "done" for r in outcome.refunds):
        lines.append("not taken by WeChat Pay yet: asked again by reconciliation,"
                     " or now with `refund retry ID`")
    return lines


def cmd_refund(args: argparse.Namespace) -> int:
    if args.order == "retry":
        if args.refund is None or args.lines or args.reason:
            args.parser.error("retry takes one refund id and nothing else")
        return run(args, lambda env: retry_refund(env, args.refund), outcome_lines)
    if args.refund is not None:
        args.parser.error("one order at a time")
    if not args.reason:
        args.parser.error("--reason is required")

    def work(env: Any) -> RefundOutcome:
        order_id = find(env, args.order).order.id
        return refund_order(env, order_id, args.reason, args.lines)

    return run(args, work, outcome_lines)
