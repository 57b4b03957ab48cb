"""Coupons as an operator sees them: listed by state and owner, and voided while unexchanged."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from host.addon.operations.common import Page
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


def list_coupons(env: Environment, state: str | None = None, owner: str | None = None,
                 product_id: int | None = None, code: str | None = None, page: Any = 1,
                 per_page: Any = 50) -> Page[CouponRow]:
    """Coupons, newest first, one page.  `owner`: a user id, or a part of the user's name;
    `code`: a part of the code.  Refused: an unknown state ("兑换券状态有误")."""
    raise NotImplementedError


def void_coupon(env: Environment, coupon_id: int) -> CouponRow:
    """Void a coupon nobody has exchanged: it can never be exchanged afterwards.

    Refused: no such coupon ("兑换券不存在"), one already exchanged or used
    ("兑换券已兑换，不能作废"), one voided already ("兑换券已作废").
    """
    raise NotImplementedError
