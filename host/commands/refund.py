"""`python -m host refund ORDER [--lines ID ...] --reason TEXT`, `refund retry REFUND`,
`refund list [--state STATE]`."""

from __future__ import annotations

import argparse
from typing import Any

from host.addon.operations.refunds import (
    REFUND_STATE_NAMES,
    RefundOutcome,
    list_refunds,
    refund_order,
    retry_refund,
)
from host.commands.common import add_common, page_line, run, table, yuan
from host.commands.orders import find

DESCRIPTION = """\
Refund a paid order, whole (what is left of its payment) or some of its lines
(each its own price), in any state, with a reason; or ask WeChat Pay again for
a refund it did not take:

  refund SO260302000001 --reason "门店停业"
  refund 12 --lines 31 32 --reason "饮料洒了"
  refund retry 7
  refund list --state refused

Exits 1, with the reason, when the refund is refused (beyond what was paid, say).
"""


def add_to(commands: Any) -> None:
    refund = commands.add_parser("refund", help="refund an order or some of its lines; retry",
                                 description=DESCRIPTION,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    refund.add_argument("order", metavar="ORDER|retry|list",
                        help="the order's id or number; `retry` and a refund's id; or `list`")
    refund.add_argument("refund", nargs="?", type=int, metavar="REFUND",
                        help="with `retry`: the refund's id")
    refund.add_argument("--lines", nargs="+", type=int, metavar="LINE",
                        help="ids of the lines to refund (default: the whole order)")
    refund.add_argument("--reason", help="why (required for a refund; sent to WeChat Pay)")
    refund.add_argument("--state", choices=REFUND_STATE_NAMES, help="with `list`: this state only")
    refund.add_argument("--number", help="with `list`: a part of the order number")
    refund.add_argument("--page", type=int, default=1, help="with `list`")
    refund.add_argument("--per-page", type=int, default=50, help="with `list`")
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


def list_lines(page: Any) -> list[str]:
    rows = [(row.refund.id, row.refund.name, row.order_name, row.refund.state,
             yuan(row.refund.fen), row.refund.line_id or "order", row.refund.reason,
             row.refund.remark, row.refund.created) for row in page.rows]
    return table(rows, ("id", "number", "order", "state", "amount", "of", "reason",
                        "WeChat Pay", "created")) + [
        page_line(page, "refunds") + f"; {yuan(page.sums['fen'])} asked back in all"]


def cmd_refund(args: argparse.Namespace) -> int:
    listing = args.state is not None or args.number is not None
    if args.order == "list":
        if args.refund is not None or args.lines or args.reason:
            args.parser.error("list takes --state, --number and paging only")
        return run(args, lambda env: list_refunds(env, args.state, args.number, args.page,
                                                  args.per_page), list_lines)
    if listing:
        args.parser.error("--state and --number go with `list`")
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
