"""Coupons as the operator lists them, and voiding one nobody has exchanged."""

from __future__ import annotations

from typing import Any

import pytest

from host.addon.operations import OperationRefused
from host.addon.operations.coupons import list_coupons, void_coupon
from tests.operations.conftest import operator_env


@pytest.fixture
def coupons(client: Any) -> dict[str, Any]:
    burger = client.make_product()
    zhang = client.make_user()
    li = client.make_user(token="tok-2", openid="openid-2", name="李四")
    return {
        "free": client.make_coupon(burger, code="F-1"),
        "free2": client.make_coupon(burger, code="F-2"),
        "zhang": client.make_coupon(burger, code="Z-1", state="exchange", user=zhang),
        "used": client.make_coupon(burger, code="Z-2", state="done", user=zhang),
        "li": client.make_coupon(burger, code="L-1", state="exchange", user=li),
        "zhang_user": zhang,
    }


@pytest.mark.parametrize(
    ("query", "codes"),
    [
        ({}, ["L-1", "Z-2", "Z-1", "F-2", "F-1"]),
        ({"state": "draft"}, ["F-2", "F-1"]),
        ({"owner": "张"}, ["Z-2", "Z-1"]),
        ({"owner": "zhang_user", "state": "exchange"}, ["Z-1"]),
        ({"code": "z-"}, ["Z-2", "Z-1"]),
    ],
    ids=["all", "state", "owner-name", "owner-id-and-state", "code-part"],
)
def test_listing_by_state_owner_and_code(client: Any, coupons: dict, query: dict,
                                         codes: list[str]) -> None:
    if query.get("owner") == "zhang_user":
        query = {**query, "owner": str(coupons["zhang_user"].id)}
    page = list_coupons(client.env, **query)
    assert [row.code for row in page.rows] == codes and page.total == len(codes)


def test_paging_and_an_unknown_state(client: Any, coupons: dict) -> None:
    page = list_coupons(client.env, page=2, per_page=2)
    assert ([row.code for row in page.rows], page.total, page.pages) == (["Z-1", "F-2"], 5, 3)
    assert page.rows[0].owner_name == "张三"
    with pytest.raises(OperationRefused, match="兑换券状态有误"):
        list_coupons(client.env, state="lost")


def test_a_voided_coupon_can_no_longer_be_exchanged(client: Any, coupons: dict) -> None:
    with operator_env(client.env.cr.database) as env:
        assert void_coupon(env, coupons["free"].id).state == "void"
    reply = client.post_form("/api/post_exchange_coupon", token="tok-1", code="F-1")
    assert reply.json["code"] == 400
    client.env.invalidate_all()
    assert coupons["free"].browse(coupons["free"].id).tamo_user_id.id is False


@pytest.mark.parametrize(
    ("which", "message"),
    [("zhang", "兑换券已兑换，不能作废"), ("used", "兑换券已兑换，不能作废"),
     ("voided", "兑换券已作废"), ("missing", "兑换券不存在")],
)
def test_only_an_unexchanged_coupon_is_voided(client: Any, coupons: dict, which: str,
                                              message: str) -> None:
    if which == "voided":
        coupons["free2"].write({"state": "void"})
        coupon_id = coupons["free2"].id
    else:
        coupon_id = coupons[which].id if which in coupons else 999
    with operator_env(client.env.cr.database) as env, pytest.raises(OperationRefused) as refused:
        void_coupon(env, coupon_id)
    assert refused.value.message == message
    client.env.invalidate_all()
    assert [row.state for row in list_coupons(client.env).rows].count("void") == (
        1 if which == "voided" else 0)
