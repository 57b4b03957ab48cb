"""The back office's views at work: operator refunds (partial, full, beyond what was paid),
the coupon import (good file, duplicates, bad rows, a file that is not CSV), voiding, the
order list and detail, the menu fill and the API log, seen as the operator sees them."""

from __future__ import annotations

import base64
import io
import json
from typing import Any

import pytest

from tests.fixtures.backoffice import BackOffice, hidden_fields
from tests.operations.conftest import Shop

MENU_PATH = "/middleware/TAMOCore.asmx/TAMOAPI_GetMenu"


@pytest.fixture
def shop(client: Any, sandbox: Any, db: Any) -> Shop:
    return Shop(client, sandbox, db)


@pytest.fixture
def signed_in(office: BackOffice) -> BackOffice:
    assert office.sign_in().status == 303
    return office


def _followed(office: BackOffice, reply: Any) -> Any:
    """The page a 303 leads to (the notice it carries shown there)."""
    assert reply.status == 303, reply.text[:500]
    return office.get(reply.headers["Location"])


# --- refunds -------------------------------------------------------------------------------

def test_refund_one_line_then_the_rest_then_nothing_more(signed_in: BackOffice,
                                                         shop: Shop) -> None:
    order = shop.paid_order()
    burger, drink = order.line_ids
    path = f"/backoffice/orders/{order.id}/refund"

    page = _followed(signed_in, signed_in.post(path, scope="lines", line_ids=[str(burger.id)],
                                               reason="顾客投诉"))
    assert "已申请退款 12.50 元（退款处理中）" in page.text
    assert shop.reread(order).refunded_fen == 1250

    page = _followed(signed_in, signed_in.post(path, scope="order", reason="门店停业"))
    assert "已申请退款 6.00 元" in page.text
    assert [(s["amount"]["refund"], s["reason"]) for s in shop.refund_requests()] == [
        (1250, "顾客投诉"), (600, "门店停业")]
    assert [(r.refund_fen, r.state) for r in shop.refunds(order)] == [
        (1250, "processing"), (600, "processing")]
    # Nothing left: the form is gone, and a resent form is refused.
    assert 'name="scope"' not in page.text
    page = _followed(signed_in, signed_in.post(path, scope="order", reason="再退一次"))
    assert "订单已退款" in page.text
    assert len(shop.refund_requests()) == 2
    assert shop.reread(order).refunded_fen == 1850


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"scope": "lines", "line_ids": ["{burger}", "{drink}"]}, "退款金额有误"),
        ({"scope": "lines"}, "请选择退款商品"),
        ({"scope": "order", "reason": " "}, "请填写退款原因"),
        ({"scope": "lines", "line_ids": ["999999"]}, "订单明细不存在"),
    ],
    ids=["lines-beyond-what-is-left", "no-line", "no-reason", "foreign-line"],
)
def test_refusals_are_shown_and_change_nothing(signed_in: BackOffice, shop: Shop,
                                               fields: dict[str, Any], message: str) -> None:
    order = shop.paid_order()
    burger, drink = order.line_ids
    # A part refunded already: both lines together are more than is left.
    order.refunded_fen = 500
    fields = {"reason": "原因", **fields}
    if "line_ids" in fields:
        fields["line_ids"] = [v.format(burger=burger.id, drink=drink.id)
                              for v in fields["line_ids"]]
    page = _followed(signed_in, signed_in.post(f"/backoffice/orders/{order.id}/refund",
                                               **fields))
    assert message in page.text
    assert shop.refunds(order).ids == [] and shop.refund_requests() == []
    assert shop.reread(order).refunded_fen == 500


def test_a_refused_refund_is_retried_from_the_order(signed_in: BackOffice, shop: Shop) -> None:
    order = shop.paid_order()
    shop.sandbox.switch(replies={"/wechatpay/v3/refund/domestic/refunds": {
        "status": 403, "json": {"code": "NOT_ENOUGH", "message": "余额不足"}, "times": 1}})
    page = _followed(signed_in, signed_in.post(f"/backoffice/orders/{order.id}/refund",
                                               scope="order", reason="顾客投诉"))
    assert "微信支付拒绝" in page.text and "重新申请" in page.text
    (refund,) = shop.refunds(order)
    page = _followed(signed_in, signed_in.post(f"/backoffice/refunds/{refund.id}/retry",
                                               back=f"/backoffice/orders/{order.id}"))
    assert "已重新申请退款" in page.text
    assert shop.refunds(order).state == "processing"
    assert [s["out_refund_no"] for s in shop.refund_requests()] == [refund.name] * 2


def test_the_order_page_shows_payment_lines_refunds_and_log(signed_in: BackOffice,
                                                            shop: Shop) -> None:
    order = shop.paid_order(coupon=True)
    order.line_ids[0].write({"pick_code": "A1024", "detail_state": "success"})
    signed_in.post(f"/backoffice/orders/{order.id}/refund", scope="lines",
                   line_ids=[str(order.line_ids[1].id)], reason="少送可乐")
    page = signed_in.get(f"/backoffice/orders/{order.id}")
    text = page.text
    for shown in (order.name, order.transaction_id, "A1024", "C-USED", "少送可乐",
                  "退款处理中", "¥18.50", "可退 ¥12.50"):
        assert shown in text, shown
    # Only a priced line not yet refunded can be ticked.
    assert text.count('name="line_ids"') == 1
    assert signed_in.get("/backoffice/orders/999999").status == 404


def test_the_order_list_filters_pages_and_totals(signed_in: BackOffice, shop: Shop) -> None:
    first = shop.paid_order(phone="13800001234")
    second = shop.paid_order(prices=(6.0,), phone="13900005678")
    shop.client.make_order(shop.user, lines=[{"product_id": shop.drink.id,
                                               "unit_price": 6.0}], phone="13900005678")
    page = signed_in.get("/backoffice/orders", phone_last4="5678")
    assert second.name in page.text and first.name not in page.text
    assert "共 <strong>2</strong> 单" in page.text and "已支付 <strong>¥6.00</strong>" in page.text
    page = signed_in.get("/backoffice/orders", state="paid")
    assert "已支付 <strong>¥24.50</strong>" in page.text
    page = signed_in.get("/backoffice/orders", phone_last4="12a4", date_from="2026-13-01")
    assert "日期格式有误" in page.text


# --- coupons -------------------------------------------------------------------------------

def _upload(office: BackOffice, product_id: int, data: bytes, name: str = "codes.csv") -> Any:
    return office.post("/backoffice/coupons/import/preview", product_id=product_id,
                       files={"file": (io.BytesIO(data), name)})


def _codes(client: Any) -> list[tuple[str, str]]:
    client.env.invalidate_all()
    return [(c.code, c.state) for c in client.env["tamo.coupon"].search([], order="id")]


def test_a_good_file_is_previewed_then_imported(signed_in: BackOffice, client: Any) -> None:
    product = client.make_product()
    data = "券码,名称,生效日期\nNEW-0001,,\nNEW-0002,周末券,2026-03-07\n".encode()
    preview = _upload(signed_in, product.id, data)
    assert preview.status == 200
    assert "可导入 <strong>2</strong> 张" in preview.text and "周末券" in preview.text
    assert _codes(client) == []  # a preview writes nothing
    form = hidden_fields(preview.text)
    assert base64.b64decode(form["data"]) == data
    page = _followed(signed_in, signed_in.post("/backoffice/coupons/import/apply",
                                               product_id=form["product_id"],
                                               data=form["data"]))
    assert "已导入 2 张兑换券" in page.text and "NEW-0002" in page.text
    assert _codes(client) == [("NEW-0001", "draft"), ("NEW-0002", "draft")]
    # The same file again: every code exists now, nothing is made twice.
    again = signed_in.post("/backoffice/coupons/import/apply", product_id=product.id,
                           data=form["data"])
    assert again.status == 400 and "2个券码已存在" in again.text
    assert len(_codes(client)) == 2


def test_duplicates_and_bad_rows_are_reported_and_nothing_is_imported(
        signed_in: BackOffice, client: Any) -> None:
    product = client.make_product()
    client.make_coupon(product, code="OLD-0001")
    data = ("A-1\nA-1\nOLD-0001\nA 2\nA-3,名,2026-02-30\nA-4,,,多余\nA-5\n").encode()
    preview = _upload(signed_in, product.id, data)
    text = preview.text
    assert "可导入 <strong>2</strong> 张" in text
    assert "重复 <strong>2</strong>" in text and "格式错误 <strong>3</strong>" in text
    for shown in ("文件第 1 行", "已有兑换券", "券码含空白或不可见字符", "日期格式有误",
                  "列数过多", "不能导入"):
        assert shown in text, shown
    assert "确认导入" not in text
    # Sending the apply anyway imports nothing, not even the good row.
    refused = signed_in.post("/backoffice/coupons/import/apply", product_id=product.id,
                             data=base64.b64encode(data).decode())
    assert refused.status == 400 and "导入文件有误" in refused.text
    assert _codes(client) == [("OLD-0001", "draft")]


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "文件不是 CSV 格式"),
        ("券码\nA-1\n".encode("gbk"), "文件不是 UTF-8 编码的 CSV"),
        (b'"A-1,\n', "文件不是 CSV 格式"),
        (b"", "文件为空"),
    ],
    ids=["png", "gbk", "open-quote", "empty"],
)
def test_a_file_that_is_not_coupon_csv_is_refused(signed_in: BackOffice, client: Any,
                                                  data: bytes, message: str) -> None:
    product = client.make_product()
    reply = _upload(signed_in, product.id, data, name="codes.png")
    assert reply.status == 400 and message in reply.text
    assert _codes(client) == []


def test_only_an_unexchanged_coupon_is_voided(signed_in: BackOffice, client: Any) -> None:
    product = client.make_product()
    free = client.make_coupon(product, code="FREE-1")
    owned = client.make_coupon(product, code="OWNED-1", state="exchange",
                               user=client.make_user())
    page = _followed(signed_in, signed_in.post(f"/backoffice/coupons/{free.id}/void"))
    assert "兑换券 FREE-1 已作废" in page.text
    page = _followed(signed_in, signed_in.post(f"/backoffice/coupons/{owned.id}/void"))
    assert "兑换券已兑换，不能作废" in page.text
    assert _codes(client) == [("FREE-1", "void"), ("OWNED-1", "exchange")]
    listed = signed_in.get("/backoffice/coupons", state="exchange", owner="张三")
    assert "OWNED-1" in listed.text and "FREE-1" not in listed.text


# --- catalogue -----------------------------------------------------------------------------

def test_the_menu_fill_makes_nothing_twice_and_flags_uncategorised(
        signed_in: BackOffice, client: Any, sandbox: Any) -> None:
    client.env["ir.config_parameter"].set_param("token", "mw-token-0")
    menu = [{"className": "单点", "menuList": [
        {"linkId": "M301", "nameCn": "鸡腿堡", "imageUrl": "/m301.png", "price": 1800}]}]
    reply = {"json": {"d": {"code": 0, "data": json.dumps(menu)}}}
    sandbox.switch(replies={MENU_PATH: {**reply, "times": 2}})
    for created in (1, 0):
        page = _followed(signed_in, signed_in.post("/backoffice/catalogue/fill",
                                                   store_code="SH001", date="2026-03-02"))
        assert f"新增 {created} 个商品" in page.text
    assert client.env["tamo.product"].search_count([("link_id", "=", "M301")]) == 1
    flagged = signed_in.get("/backoffice/catalogue", uncategorised="1")
    assert "鸡腿堡" in flagged.text and "未分类（菜单不显示）" in flagged.text
    page = _followed(signed_in, signed_in.post("/backoffice/catalogue/fill",
                                               store_code="SH 001", date="2026-03-02"))
    assert "门店或日期有误" in page.text


# --- API log -------------------------------------------------------------------------------

def test_the_api_log_filters_and_masks_what_it_shows(signed_in: BackOffice,
                                                     client: Any) -> None:
    secret = "9" * 32
    client.env["api.config"].create({"name": "wxapi", "app_id": "wx" + "1" * 16,
                                     "secret": secret})
    logs = client.env["api.log"]
    logs.create({"name": "微信支付", "role": "微信支付", "request_id": "req-a",
                 "log": json.dumps({"status": 403, "url": "x", "body": {"s": secret}})})
    logs.create({"name": "创建订单", "role": "小程序", "request_id": "req-b",
                 "log": json.dumps({"code": 200})})
    page = signed_in.get("/backoffice/logs", status="403")
    assert "req-a" in page.text and "req-b" not in page.text
    assert secret not in page.text and "***" in page.text
    page = signed_in.get("/backoffice/logs", request_id="req-b")
    assert "创建订单" in page.text and "req-a" not in page.text
    assert "grep req-b" in page.text
    page = signed_in.get("/backoffice/logs", role="小程序", status="20x")
    assert "状态码有误" in page.text


def test_an_entry_names_the_route_that_wrote_it(signed_in: BackOffice, client: Any) -> None:
    client.make_user(token="tok-1")
    reply = client.post_json("/api/post_front_error_log",
                             {"token": "tok-1", "title": "白屏", "log": "TypeError"})
    assert reply.json["code"] == 200
    (entry,) = client.logs()
    assert entry.route == "/api/post_front_error_log" and entry.request_id
    page = signed_in.get("/backoffice/logs", route="/api/post_front_error_log")
    assert entry.request_id in page.text
    assert "没有日志" in signed_in.get("/backoffice/logs", route="/api/other").text
