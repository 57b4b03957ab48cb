"""`python -m host orders list|show`: the orders, filtered, and one order whole."""

from __future__ import annotations

import argparse
from typing import Any

from host.addon.operations.orders import OrderDetail, OrderFilter, order_detail, search_orders
from host.commands.common import add_common, day, page_line, run, table, yuan


def add_to(commands: Any) -> None:
    orders = commands.add_parser("orders", help="list orders, or show one order")
    actions = orders.add_subparsers(dest="action", required=True)

    listing = actions.add_parser("list", help="orders, newest first, with totals")
    listing.add_argument("--state", help="draft, paid, pick, done, fail or cancel")
    listing.add_argument("--from", dest="date_from", type=day, metavar="YYYY-MM-DD",
                         help="created on or after this day (Shanghai)")
    listing.add_argument("--to", dest="date_to", type=day, metavar="YYYY-MM-DD",
                         help="created on or before this day (Shanghai)")
    listing.add_argument("--store", help="store code, or a part of the store's name")
    listing.add_argument("--phone", help="last four digits of the contact telephone")
    listing.add_argument("--number", help="order number, or a part of it")
    listing.add_argument("--page", type=int, default=1)
    listing.add_argument("--per-page", type=int, default=50)
    add_common(listing)
    listing.set_defaults(func=cmd_list)

    show = actions.add_parser("show", help="one order: lines, payment, refunds, API log")
    show.add_argument("order", help="the order's id or number")
    add_common(show)
    show.set_defaults(func=cmd_show)


def cmd_list(args: argparse.Namespace) -> int:
    filters = OrderFilter(state=args.state, date_from=args.date_from, date_to=args.date_to,
                          store=args.store, phone_last4=args.phone, number=args.number)

    def text(page: Any) -> list[str]:
        rows = [(r.id, r.name, r.state, r.created, r.store_name, r.phone[-4:], r.units,
                 yuan(r.amount_fen), "yes" if r.is_paid else "no", yuan(r.refunded_fen))
                for r in page.rows]
        return table(rows, ("id", "number", "state", "created", "store", "phone", "units",
                            "amount", "paid", "refunded")) + [
            page_line(page, "orders"),
            f"paid {yuan(page.sums['paid_fen'])}, refunded {yuan(page.sums['refunded_fen'])}"]

    return run(args, lambda env: search_orders(env, filters, args.page, args.per_page), text)


def find(env: Any, order: str) -> OrderDetail:
    """An order named by its id (digits) or its number."""
    text = order.strip()
    if text.isascii() and text.isdigit():
        return order_detail(env, int(text))
    return order_detail(env, name=text)


def detail_lines(detail: OrderDetail) -> list[str]:
    o = detail.order
    lines = [
        f"order {o.name} (id {o.id}): {o.state}, created {o.created}",
        f"store {o.store_name} ({o.store_code}) {detail.store_address}, {detail.pick_type}",
        f"customer {o.user_name}, phone {o.phone}; remark: {detail.remark}",
        f"amount {yuan(o.amount_fen)}, paid {yuan(detail.paid_fen)}"
        f" (transaction {detail.transaction_id or '-'}, at {detail.pay_time or '-'}),"
        f" refunded {yuan(o.refunded_fen)}, refundable {yuan(detail.refundable_fen)}",
        "",
        "lines:",
    ]
    lines += table([(ln.id, ln.product_name, ln.state, yuan(ln.price_fen), ln.coupon_code,
                     ln.pick_code, yuan(ln.refunded_fen), "yes" if ln.refundable else "")
                    for ln in detail.lines],
                   ("id", "product", "state", "price", "coupon", "pick-up", "refunded",
                    "refundable"))
    lines += ["", "refunds:"]
    lines += table([(r.id, r.name, r.state, yuan(r.fen), r.line_id or "order", r.reason,
                     r.remark, r.tries) for r in detail.refunds],
                   ("id", "number", "state", "amount", "of", "reason", "WeChat Pay", "tries"))
    lines += ["", f"API log ({len(detail.logs)} entries, newest first):"]
    lines += [f"  {e.time}  {e.role}  {e.title}  [{e.request_id or '-'}]" for e in detail.logs]
    return lines


def cmd_show(args: argparse.Namespace) -> int:
    return run(args, lambda env: find(env, args.order), detail_lines)
