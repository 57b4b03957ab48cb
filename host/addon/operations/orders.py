"""Orders as an operator sees them: a filtered, paged list with totals, and one order whole."""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field
from typing import Any

from host.addon.models.refund import RETRIED_STATES
from host.addon.operations.common import (
    OperationRefused,
    Page,
    day_start_utc,
    fen,
    paging,
    shown_time,
)
from host.framework.environment import Environment

ORDER_STATES = ("draft", "paid", "pick", "done", "fail", "cancel")
# Entries of the API log shown with one order, newest first.
LOG_LIMIT = 200


@dataclass(frozen=True)
class OrderFilter:
    """What to look for; every part optional.

    `date_from`/`date_to` are Shanghai calendar days, both included; `store` is a
    store code or a part of the store's name; `phone_last4` the last four digits
    of the contact telephone; `number` the order number or a part of it.
    """

    state: str | None = None
    date_from: _dt.date | None = None
    date_to: _dt.date | None = None
    store: str | None = None
    phone_last4: str | None = None
    number: str | None = None


@dataclass
class OrderRow:
    id: int
    name: str
    state: str
    created: str  # Shanghai time, "%Y-%m-%d %H:%M:%S"
    store_name: str
    store_code: str
    phone: str
    user_name: str
    units: int
    amount_fen: int
    is_paid: bool
    refunded_fen: int


@dataclass
class LineRow:
    id: int
    product_id: int
    product_name: str
    state: str  # "wait", "success", "fail" or "cancel"
    price_fen: int  # 0 for a unit paid with a coupon
    coupon_code: str
    uuid: str
    pick_code: str
    result: str
    refunded_fen: int  # what refunds of this line asked for (any state)
    refundable: bool  # an operator may refund it now


@dataclass
class RefundRow:
    id: int
    name: str  # the refund number WeChat Pay knows it by
    state: str  # "draft", "processing", "done", "refused", "abnormal", "cancel"
    fen: int
    line_id: int | None
    reason: str
    remark: str  # WeChat Pay's last word on it
    tries: int
    last_try: str
    created: str
    retryable: bool


@dataclass
class LogRow:
    id: int
    time: str
    title: str
    role: str
    request_id: str
    log: str  # stored redacted


@dataclass
class OrderDetail:
    order: OrderRow
    store_address: str
    city_name: str
    remark: str
    pick_type: str  # "外带" or "堂食"
    transaction_id: str
    prepay_id: str
    pay_time: str
    paid_fen: int  # what the payment took (0 when unpaid)
    refundable_fen: int  # what may still be refunded
    lines: list[LineRow] = field(default_factory=list)
    pick_codes: list[str] = field(default_factory=list)
    refunds: list[RefundRow] = field(default_factory=list)
    logs: list[LogRow] = field(default_factory=list)


def order_domain(filters: OrderFilter | None) -> list:
    """The record domain of a filter; raises OperationRefused on a value that cannot be."""
    filters = filters or OrderFilter()
    domain: list = []
    if filters.state:
        if filters.state not in ORDER_STATES:
            raise OperationRefused("订单状态有误")
        domain.append(("state", "=", filters.state))
    if filters.date_from and filters.date_to and filters.date_from > filters.date_to:
        raise OperationRefused("日期范围有误")
    if filters.date_from:
        domain.append(("create_date", ">=", day_start_utc(filters.date_from)))
    if filters.date_to:
        next_day = filters.date_to + _dt.timedelta(days=1)
        domain.append(("create_date", "<", day_start_utc(next_day)))
    store = (filters.store or "").strip()
    if store:
        domain += ["|", ("store_code", "=", store), ("store_name", "ilike", store)]
    last4 = (filters.phone_last4 or "").strip()
    if last4:
        if len(last4) != 4 or not last4.isascii() or not last4.isdigit():
            raise OperationRefused("手机号后四位有误")
        domain.append(("phone", "=like", "%" + last4))
    number = (filters.number or "").strip()
    if number:
        domain.append(("name", "ilike", number))
    return domain


def _sum(model: Any, domain: list, field_name: str) -> float:
    groups = model.read_group(domain, [f"{field_name}:sum"], [])
    return (groups[0].get(field_name) if groups else 0) or 0


def order_row(order: Any) -> OrderRow:
    return OrderRow(
        id=order.id,
        name=order.name or "",
        state=order.state or "",
        created=shown_time(order.create_date),
        store_name=order.store_name or "",
        store_code=order.store_code or "",
        phone=order.phone or "",
        user_name=order.tamo_user_id.name or "",
        units=order.number or 0,
        amount_fen=fen(order.amount),
        is_paid=bool(order.is_paid),
        refunded_fen=order.refunded_fen or 0,
    )


def search_orders(env: Environment, filters: OrderFilter | None = None, page: Any = 1,
                  per_page: Any = 50) -> Page[OrderRow]:
    """Orders matching `filters`, newest first, one page of them.

    `Page.sums` holds, over every matching order: "paid_fen" (the amounts of
    the paid orders) and "refunded_fen" (what was refunded of them).
    """
    domain = order_domain(filters)
    number, size, offset = paging(page, per_page)
    orders = env["sale.order"].sudo()
    found = orders.search(domain, offset=offset, limit=size, order="id desc")
    total = orders.search_count(domain)
    sums = {
        "paid_fen": round(_sum(orders, domain + [("is_paid", "=", True)], "amount") * 100),
        "refunded_fen": int(_sum(orders, domain, "refunded_fen")),
    }
    return Page([order_row(order) for order in found], total, number, size, sums)


def refund_row(refund: Any) -> RefundRow:
    return RefundRow(
        id=refund.id,
        name=refund.name or "",
        state=refund.state or "",
        fen=refund.refund_fen or 0,
        line_id=refund.sale_order_line_id.id or None,
        reason=refund.reason or "",
        remark=refund.remark or "",
        tries=refund.tries or 0,
        last_try=shown_time(refund.last_try),
        created=shown_time(refund.create_date),
        retryable=refund.state in RETRIED_STATES,
    )


def _line_row(line: Any, refunds: Any, open_order: bool) -> LineRow:
    mine = refunds.filtered(lambda refund: refund.sale_order_line_id.id == line.id)
    price = fen(line.total_price)
    return LineRow(
        id=line.id,
        product_id=line.product_id.id or 0,
        product_name=line.product_id.name or "",
        state=line.detail_state or "",
        price_fen=price,
        coupon_code=",".join(code for code in line.coupon_ids.mapped("code") if code),
        uuid=line.uuid or "",
        pick_code=line.pick_code or "",
        result=line.result or "",
        refunded_fen=sum(mine.mapped("refund_fen")),
        refundable=open_order and price > 0 and not mine,
    )


def _logs(env: Environment, order: Any) -> list[LogRow]:
    # Entries name the order by its number (the payment's and the page's payloads).
    if not order.name:
        return []
    entries = env["api.log"].sudo().search([("log", "like", f"%{order.name}%")],
                                           limit=LOG_LIMIT, order="id desc")
    return [LogRow(id=entry.id, time=shown_time(entry.log_time), title=entry.name or "",
                   role=entry.role or "", request_id=entry.request_id or "",
                   log=entry.log or "") for entry in entries]


def order_detail(env: Environment, order_id: int | None = None, *,
                 name: str | None = None) -> OrderDetail:
    """One order by id or by number, with its lines, payment, refunds and API-log entries.

    Raises OperationRefused("订单不存在") when there is none.
    """
    orders = env["sale.order"].sudo()
    if order_id is not None:
        order = orders.browse(int(order_id)).exists()
    elif name:
        order = orders.search([("name", "=", name.strip())], limit=1)
    else:
        order = orders.browse()
    if not order:
        raise OperationRefused("订单不存在")
    refunds = env["sale.refund.order"].sudo().search([("sale_order_id", "=", order.id)],
                                                     order="id")
    paid = fen(order.amount) if order.is_paid else 0
    left = max(0, paid - (order.refunded_fen or 0))
    lines = [_line_row(line, refunds, left > 0) for line in order.line_ids]
    return OrderDetail(
        order=order_row(order),
        store_address=order.store_address or "",
        city_name=order.city_name or "",
        remark=order.remark or "",
        pick_type="外带" if order.type == "1" else "堂食",
        transaction_id=order.transaction_id or "",
        prepay_id=order.prepay_id or "",
        pay_time=shown_time(order.pay_time),
        paid_fen=paid,
        refundable_fen=left,
        lines=lines,
        pick_codes=[line.pick_code for line in lines if line.pick_code],
        refunds=[refund_row(refund) for refund in refunds],
        logs=_logs(env, order),
    )
