"""Coupons as an operator sees them: listed by state and owner, and voided while unexchanged."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from host.addon.operations.common import OperationRefused, Page, paging, run_step
from host.framework.environment import Environment

COUPON_STATES = ("draft", "exchange", "done", "void")


@dataclass
class CouponRow:
    id: int
    code: str
    name: str
    state: str  # "draft" (not exchanged), "exchange", "done" (used), "void"
    product_id: int
    product_name: str
    owner_id: int | None
    owner_name: str
    start_date: str  # YYYY-MM-DD or empty


def coupon_row(coupon: Any) -> CouponRow:
    return CouponRow(
        id=coupon.id,
        code=coupon.code or "",
        name=coupon.name or "",
        state=coupon.state or "",
        product_id=coupon.product_id.id or 0,
        product_name=coupon.product_id.name or "",
        owner_id=coupon.tamo_user_id.id or None,
        owner_name=coupon.tamo_user_id.name or "",
        start_date=coupon.start_date.isoformat() if coupon.start_date else "",
    )


def coupon_domain(state: str | None = None, owner: str | None = None,
                  product_id: int | None = None, code: str | None = None) -> list:
    domain: list = []
    if state:
        if state not in COUPON_STATES:
            raise OperationRefused("兑换券状态有误")
        domain.append(("state", "=", state))
    owner = str(owner or "").strip()
    if owner:
        if owner.isascii() and owner.isdigit():
            domain.append(("tamo_user_id", "=", int(owner)))
        else:
            domain.append(("tamo_user_id.name", "ilike", owner))
    if product_id:
        domain.append(("product_id", "=", int(product_id)))
    code = str(code or "").strip()
    if code:
        domain.append(("code", "ilike", code))
    return domain


def list_coupons(env: Environment, state: str | None = None, owner: str | None = None,
                 product_id: int | None = None, code: str | None = None, page: Any = 1,
                 per_page: Any = 50) -> Page[CouponRow]:
    """Coupons, newest first, one page.  `owner`: a user id, or a part of the user's name;
    `code`: a part of the code.  Refused: an unknown state ("兑换券状态有误")."""
    domain = coupon_domain(state, owner, product_id, code)
    number, size, offset = paging(page, per_page)
    coupons = env["tamo.coupon"].sudo()
    found = coupons.search(domain, offset=offset, limit=size, order="id desc")
    return Page([coupon_row(c) for c in found], coupons.search_count(domain), number, size)


def _void(env: Environment, coupon_id: Any) -> CouponRow:
    try:
        coupon = env["tamo.coupon"].sudo().browse(int(coupon_id)).exists()
    except (TypeError, ValueError):
        coupon = None
    if not coupon:
        raise OperationRefused("兑换券不存在")
    # An exchange of the same code waits here, then finds it voided.
    coupon.lock_for_update()
    if coupon.state == "void":
        raise OperationRefused("兑换券已作废")
    if coupon.state != "draft" or coupon.tamo_user_id:
        raise OperationRefused("兑换券已兑换，不能作废")
    coupon.state = "void"
    return coupon_row(coupon)


def void_coupon(env: Environment, coupon_id: int) -> CouponRow:
    """Void a coupon nobody has exchanged: it can never be exchanged afterwards.

    Refused: no such coupon ("兑换券不存在"), one already exchanged or used
    ("兑换券已兑换，不能作废"), one voided already ("兑换券已作废").
    """
    return run_step(env, lambda: _void(env, coupon_id))
