"""The customer's page walks a whole order in a phone-sized browser against a live host and
sandbox: WeChat login, city, store, menu, cart with a coupon and a paid item, payment
through the JS-SDK, pick-up codes; and the refusals a person must understand."""

from __future__ import annotations

import datetime
import re
from collections.abc import Iterator
from typing import Any

import pytest
from playwright.sync_api import Page, expect

from host.addon import settings
from host.addon.data import seed

# The page is the same whatever the engine.
pytestmark = pytest.mark.parametrize("db", ["sqlite"], indirect=True)

# People's Square, Shanghai: the sandbox's stores there are the nearest.
SHANGHAI = {"latitude": 31.2304, "longitude": 121.4737}
PHONE = "13800001234"
# The demo coupon of the "经典牛肉堡" (M104).
BURGER_COUPON = "DEMO-0001"


@pytest.fixture
def shop(live_host: Any, addon_env: Any) -> Iterator[Any]:
    seed(addon_env)
    previous = settings.current.frontend_page_url
    settings.configure(frontend_page_url=live_host.url + "/h5/index.html")
    try:
        yield live_host
    finally:
        settings.configure(frontend_page_url=previous)


@pytest.fixture
def page(phone_page: Page) -> Page:
    phone_page.context.grant_permissions(["geolocation"])
    phone_page.context.set_geolocation(SHANGHAI)
    errors: list[str] = []
    phone_page.on("pageerror", lambda error: errors.append(str(error)))
    yield phone_page
    assert errors == []


def _orders(shop: Any) -> Any:
    env = shop.env
    env.invalidate_all()
    return env["sale.order"].sudo().search([], order="id")


def _log_in(page: Page, shop: Any, screenshot: Any) -> None:
    page.goto(shop.url + "/h5/index.html")
    expect(page.locator("#allow")).to_be_visible()  # WeChat asks the user first
    screenshot(page, "wechat-login")
    page.click("#allow")
    expect(page.locator("#near-me")).to_be_visible()
    assert "code=" in page.url and "state=" in page.url


def _fill_cart_to_checkout(page: Page, screenshot: Any, near_me: bool = False) -> None:
    """City by letter and stores by keyword (or the stores near the phone), the menu; one
    paid set meal in the cart."""
    expect(page.locator(".letters a", has_text="S")).to_be_visible()
    screenshot(page, "cities")
    if near_me:
        page.click("#near-me")
        expect(page.locator("#title")).to_have_text("上海的门店")
    else:
        page.get_by_role("button", name="上海", exact=True).click()
        page.fill("#keyword", "人民广场")
        page.click("#search")
        expect(page.locator(".store")).to_have_count(1)
    stores = page.locator(".store")
    expect(stores.first).to_contain_text("上海人民广场店")  # the nearest comes first
    expect(stores.first).to_contain_text("营业中")
    expect(stores.first).to_contain_text(re.compile(r"\d+\.\d\d km"))
    screenshot(page, "stores")
    stores.first.click()
    expect(page.get_by_text("自选超值三件套")).to_be_visible()
    expect(page.get_by_text("套餐内容，也可单点")).to_be_visible()  # a multiple product's parts
    screenshot(page, "menu")
    page.locator(".product", has_text="经典牛肉堡套餐").locator("[data-product]").click()
    expect(page.locator("#cart-summary")).to_have_text("已选 1 件 · ¥35.50")
    page.click("#checkout")
    expect(page.locator("#coupon-code")).to_be_visible()


def _api_calls(page: Page) -> list[str]:
    sent: list[str] = []
    page.on("request", lambda request: sent.append(request.url.rsplit("/", 1)[-1])
            if "/api/" in request.url else None)
    return sent


def test_a_whole_order_from_login_to_pick_up_codes(shop, page, screenshot) -> None:
    sent = _api_calls(page)
    _log_in(page, shop, screenshot)
    _fill_cart_to_checkout(page, screenshot)

    # A code nobody issued: the refusal in the page's words, nothing changed.
    page.fill("#coupon-code", "NO-SUCH-CODE")
    page.click("#exchange")
    expect(page.locator("#notice")).to_have_text("兑换码不存在或已被使用")
    screenshot(page, "unknown-coupon")

    page.fill("#coupon-code", BURGER_COUPON)
    page.click("#exchange")
    coupon = page.locator(".coupon", has_text=BURGER_COUPON)
    expect(coupon).to_be_visible()
    coupon.get_by_role("button", name="使用").click()
    expect(page.get_by_text("兑换券抵扣 1 件")).to_be_visible()
    # The coupon pays for the burger it brought; the set meal is paid.
    expect(page.locator("#total")).to_have_text("¥35.50")
    page.fill("#phone", PHONE)
    page.get_by_label("外带").check()
    screenshot(page, "cart")

    # A double tap: one payment sheet, one order.
    page.locator("#pay").dblclick()
    expect(page.locator("#sandbox-pay-sheet")).to_have_count(1)
    screenshot(page, "payment")
    page.click("[data-act=pay]")

    codes = page.locator("#pick-codes .code strong")
    expect(codes).to_have_count(2, timeout=20_000)
    expect(page.locator("#order-state")).to_have_text("可以取餐了")
    shown = sorted(codes.all_inner_texts())
    assert all(re.fullmatch(r"A1\d{3}", code) for code in shown)
    assert codes.first.evaluate("node => parseFloat(getComputedStyle(node).fontSize)") >= 40
    screenshot(page, "pick-up-codes")

    assert sent.count("create_sale_order") == sent.count("wechat_jsapi_payment") == 1
    [order] = _orders(shop)
    assert order.state == "done" and order.type == "1" and order.phone == PHONE
    assert order.amount == 35.5 and order.is_paid
    assert sorted(order.line_ids.mapped("pick_code")) == shown
    assert order.line_ids.mapped("coupon_ids").mapped("code") == [BURGER_COUPON]

    page.click("#my-orders")
    page.locator(".store", has_text="上海人民广场店").click()
    expect(page.get_by_text(f"订单号 {order.name}", exact=False)).to_be_visible()
    expect(page.locator("#pick-codes .code strong")).to_have_count(2)
    screenshot(page, "order-details")


def _pay_from_my_orders(page: Page) -> None:
    page.click("#my-orders")
    page.locator(".store", has_text="待支付").click()
    page.click("#pay-kept")
    page.click("[data-act=pay]")
    expect(page.locator("#pick-codes .code strong")).to_have_count(1, timeout=20_000)


def test_a_cancelled_payment_is_paid_later_on_the_same_order(shop, page, screenshot) -> None:
    sent = _api_calls(page)
    _log_in(page, shop, screenshot)
    _fill_cart_to_checkout(page, screenshot, near_me=True)
    page.fill("#phone", PHONE)

    for _ in range(2):  # cancelled in the sheet, then again after a second try
        page.click("#pay")
        page.click("[data-act=cancel]")
        expect(page.locator("#notice")).to_contain_text("支付已取消")
        expect(page.locator("#pay")).to_be_enabled()
    screenshot(page, "cancelled")
    _pay_from_my_orders(page)
    screenshot(page, "paid-from-my-orders")

    assert sent.count("create_sale_order") == 1 and sent.count("wechat_jsapi_payment") == 3
    [order] = _orders(shop)
    assert order.state == "done" and order.amount == 35.5


def test_a_call_lost_on_the_network_is_sent_again_and_a_lasting_failure_offers_a_retry(
        shop, page, screenshot) -> None:
    _log_in(page, shop, screenshot)
    lost = {"post_tamo_store": 1}

    def cut_once(route: Any) -> None:
        name = route.request.url.rsplit("/", 1)[-1]
        if lost.get(name):
            lost[name] -= 1
            route.abort("connectionreset")
        else:
            route.continue_()

    page.route("**/api/post_tamo_store", cut_once)
    page.get_by_role("button", name="上海", exact=True).click()
    # The first search was lost: the page asked once more by itself.
    expect(page.locator(".store").first).to_be_visible()
    assert lost["post_tamo_store"] == 0

    page.route("**/api/post_menu_list", lambda route: route.abort("internetdisconnected"))
    page.locator(".store", has_text="上海人民广场店").click()
    notice = page.locator("#notice")
    expect(notice).to_contain_text("网络异常，请检查网络后重试")
    screenshot(page, "network-failure")
    page.unroute("**/api/post_menu_list")
    notice.get_by_role("button", name="重试").click()
    expect(page.get_by_text("自选超值三件套")).to_be_visible()
    expect(notice).to_be_hidden()

    # The order is made but its answer is lost: the page does not make it again; it sends
    # the person to the order, which is paid from there.
    def answer_lost(route: Any) -> None:
        route.fetch()
        route.abort("connectionreset")

    page.route("**/api/create_sale_order", answer_lost)
    page.locator(".product", has_text="经典牛肉堡套餐").locator("[data-product]").click()
    page.click("#checkout")
    page.fill("#phone", PHONE)
    page.click("#pay")
    expect(notice).to_contain_text("订单可能已提交")
    expect(page.locator("#sandbox-pay-sheet")).to_have_count(0)
    assert len(_orders(shop)) == 1
    _pay_from_my_orders(page)
    [order] = _orders(shop)
    assert order.state == "done" and order.amount == 35.5


def test_a_wrong_phone_number_is_told_before_anything_is_ordered(shop, page, screenshot) -> None:
    _log_in(page, shop, screenshot)
    _fill_cart_to_checkout(page, screenshot)
    page.fill("#phone", "12345")
    page.click("#pay")
    expect(page.locator("#notice")).to_have_text("请输入 11 位手机号")
    assert len(_orders(shop)) == 0


def test_the_page_fits_a_desktop_window_too(shop, desktop_page, screenshot) -> None:
    desktop_page.goto(shop.url + "/h5/index.html")
    desktop_page.click("#allow")
    desktop_page.get_by_role("button", name="上海", exact=True).click()
    desktop_page.locator(".store", has_text="上海人民广场店").click()
    expect(desktop_page.get_by_text("自选超值三件套")).to_be_visible()
    screenshot(desktop_page, "menu-on-a-desktop")
    width = desktop_page.evaluate("document.body.getBoundingClientRect().width")
    assert width <= 560  # a phone-like column in the middle, not stretched across the screen
    assert desktop_page.evaluate("document.documentElement.scrollWidth") <= 1280


def test_a_closed_store_says_so_and_takes_no_order(shop, page, screenshot, clock) -> None:
    clock.set(datetime.datetime(2026, 3, 2, 19, 0))  # 03:00 in Shanghai
    _log_in(page, shop, screenshot)
    page.get_by_role("button", name="上海", exact=True).click()
    store = page.locator(".store", has_text="上海人民广场店")
    expect(store).to_contain_text("休息中")
    store.click()
    expect(page.locator("#notice")).to_have_text("上海人民广场店休息中，请选择营业中的门店")
    expect(page.locator("#title")).to_have_text("上海的门店")
    screenshot(page, "closed-store")
