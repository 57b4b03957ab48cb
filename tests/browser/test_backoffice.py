"""The back office in a real browser: an operator signs in, finds the order the typical
flow made, refunds one line, sees the refund done once WeChat Pay's notification came, and
imports a small CSV of coupons."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from playwright.sync_api import Page, expect

from host.addon import settings
from host.addon.data import seed
from host.demo import walk
from tests.fixtures.sandbox import OPERATOR_TOKEN

# The pages are the same whatever the engine.
pytestmark = pytest.mark.parametrize("db", ["sqlite"], indirect=True)


def test_sign_in_refund_a_line_of_the_typical_order_and_import_coupons(
        live_host: Any, sandbox: Any, desktop_page: Page, screenshot: Any,
        tmp_path: Path) -> None:
    seed(live_host.env)
    result = walk(live_host.url, sandbox.url)
    order = live_host.env["sale.order"].browse(result.paid_order_id)
    page = desktop_page

    page.goto(live_host.url + "/backoffice/orders")
    expect(page).to_have_url(live_host.url + "/backoffice/login?next=%2Fbackoffice%2Forders")
    page.get_by_label("操作员凭证").fill(OPERATOR_TOKEN)
    page.get_by_role("button", name="登录").click()
    expect(page.get_by_role("heading", name="订单")).to_be_visible()
    expect(page.locator("table.orders tbody tr")).to_have_count(2)
    screenshot(page, "orders")
    cookie = next(c for c in page.context.cookies() if c["name"] == "sorvane_backoffice")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    assert cookie["path"] == "/backoffice"

    # The order of the typical flow, found by its number.
    page.get_by_label("订单号").fill(order.name)
    page.get_by_role("button", name="查询").click()
    expect(page.locator("table.orders tbody tr")).to_have_count(1)
    page.get_by_role("link", name=order.name).click()
    expect(page.get_by_role("heading", name=f"订单 {order.name}")).to_be_visible()
    for code in result.pick_codes[:1]:
        expect(page.locator(".pick-codes")).to_contain_text(code)

    # The paid line (the other was paid with a coupon) is refunded.
    paid_line = order.line_ids.filtered(lambda line: line.total_price > 0)
    page.locator(f'input[name="line_ids"][value="{paid_line.id}"]').check()
    page.get_by_label("原因").fill("顾客不想要了")
    page.get_by_role("button", name="申请退款").click()
    expect(page.locator(".notice")).to_contain_text("已申请退款")
    refund_row = page.locator("table.refunds tbody tr").first
    expect(refund_row).to_contain_text("退款处理中")
    refund_number = refund_row.locator("code").inner_text()

    assert sandbox.refund_notify(refund_number)["delivered"]
    page.goto(f"{live_host.url}/backoffice/orders/{order.id}")
    expect(page.locator("table.refunds tbody tr").first).to_contain_text("退款成功")
    screenshot(page, "refunded")

    # A small CSV of coupons for the burger.
    csv_file = tmp_path / "coupons.csv"
    csv_file.write_text("券码,名称\nWEB-0001,\nWEB-0002,周末券\n", encoding="utf-8")
    page.get_by_role("link", name="兑换券").click()
    page.get_by_role("link", name="导入券码").click()
    page.get_by_label("商品").select_option(label=f"#{paid_line.product_id.id} "
                                                  f"{paid_line.product_id.name}")
    page.get_by_label("CSV 文件").set_input_files(str(csv_file))
    page.get_by_role("button", name="预览").click()
    expect(page.locator(".preview")).to_contain_text("可导入 2 张")
    screenshot(page, "import-preview")
    page.get_by_role("button", name="确认导入 2 张").click()
    expect(page.locator(".notice")).to_contain_text("已导入 2 张兑换券")
    expect(page.locator("table.coupons")).to_contain_text("WEB-0002")

    # The settings show that the app secret is set, and nowhere its value.
    page.get_by_role("link", name="设置").click()
    expect(page.get_by_label("AppID")).to_have_value(settings.current.wechat_app_id)
    assert settings.current.wechat_app_secret not in page.content()
    screenshot(page, "settings")
    page.get_by_role("link", name="商品目录").click()
    expect(page.locator("table.products tbody tr").first).to_be_visible()
    screenshot(page, "catalogue")

    page.get_by_role("button", name="退出登录").click()
    expect(page.get_by_role("heading", name="操作员登录")).to_be_visible()
    page.goto(live_host.url + "/backoffice/orders")
    expect(page).to_have_url(live_host.url + "/backoffice/login?next=%2Fbackoffice%2Forders")
