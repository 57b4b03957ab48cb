"""Who may open the back office: the sign-in, the session cookie, CSRF, and every view
refused without a live session or with a wrong CSRF token (nothing read, nothing changed)."""

from __future__ import annotations

import hashlib
from typing import Any

import pytest

from host.addon import settings
from host.cli import build_app
from tests.fixtures.backoffice import BackOffice, hidden_fields
from tests.fixtures.sandbox import OPERATOR_TOKEN

# Every view: (method, path).  Ids are filled by `_paths` from the records made below.
VIEWS = [
    ("GET", "/backoffice/orders"),
    ("GET", "/backoffice/orders/{order}"),
    ("GET", "/backoffice/refunds"),
    ("GET", "/backoffice/coupons"),
    ("GET", "/backoffice/coupons/import"),
    ("GET", "/backoffice/catalogue"),
    ("GET", "/backoffice/settings"),
    ("GET", "/backoffice/logs"),
    ("POST", "/backoffice/orders/{order}/refund"),
    ("POST", "/backoffice/refunds/{refund}/retry"),
    ("POST", "/backoffice/coupons/{coupon}/void"),
    ("POST", "/backoffice/coupons/import/preview"),
    ("POST", "/backoffice/coupons/import/apply"),
    ("POST", "/backoffice/catalogue/fill"),
    ("POST", "/backoffice/settings/wxapi"),
    ("POST", "/backoffice/settings/accounts/new"),
    ("POST", "/backoffice/settings/accounts/{account}"),
    ("POST", "/backoffice/settings/keywords/new"),
    ("POST", "/backoffice/settings/keywords/{keywords}"),
    ("POST", "/backoffice/logout"),
]
POSTS = [view for view in VIEWS if view[0] == "POST"]
# What each POST would change, were it served.
FORMS: dict[str, dict[str, Any]] = {
    "refund": {"scope": "order", "reason": "顾客投诉"},
    "void": {},
    "preview": {"product_id": "{product}"},
    "apply": {"product_id": "{product}", "data": "TkVXLTAwMDEK"},  # "NEW-0001\n"
    "fill": {"store_code": "SH001", "date": "2026-12-14"},
    "wxapi": {"app_id": "wx0000000000000000", "secret": "a" * 32},
    "new": {"name": "intruder", "deviceid": "dev-x", "ticket": "t-x", "keyword": "x"},
    "retry": {},
}


@pytest.fixture
def records(client: Any, sandbox: Any) -> dict[str, int]:
    env = client.env
    user = client.make_user()
    product = client.make_product()
    coupon = client.make_coupon(product, code="C-0001")
    order = client.make_order(user, lines=[{"product_id": product.id, "unit_price": 22.0}])
    order.write({"is_paid": True, "transaction_id": "4200000001", "state": "paid"})
    refund = env["sale.refund.order"].create({"sale_order_id": order.id, "refund_fen": 2200,
                                               "state": "refused"})
    account = env["account.config"].create({"name": "a", "ticket": "t-1", "deviceid": "d-1"})
    keywords = env["keyword.config"].create({"name": "hot_search", "keyword": "汉堡"})
    return {"order": order.id, "refund": refund.id, "coupon": coupon.id, "product": product.id,
            "account": account.id, "keywords": keywords.id}


def _fill(text: str, records: dict[str, int]) -> str:
    return text.format(**records)


def _snapshot(env: Any) -> tuple:
    """Everything a refused POST could have changed."""
    env.invalidate_all()
    return (
        [(r.state, r.tries) for r in env["sale.refund.order"].search([])],
        [(o.state, o.refunded_fen) for o in env["sale.order"].search([])],
        [(c.code, c.state) for c in env["tamo.coupon"].search([])],
        env["tamo.product"].search_count([]),
        [(c.app_id, c.secret) for c in env["api.config"].search([])],
        [(a.name, a.ticket, a.effective) for a in env["account.config"].search([])],
        [(k.name, k.keyword) for k in env["keyword.config"].search([])],
        env["backoffice.session"].search_count([]),
    )


def _send(office: BackOffice, method: str, path: str, records: dict[str, int],
          csrf: str | None = None) -> Any:
    target = _fill(path, records)
    if method == "GET":
        return office.get(target)
    fields = {k: _fill(v, records) for k, v in FORMS.get(path.rsplit("/", 1)[-1], {}).items()}
    if "{" in path.rsplit("/", 1)[-1]:
        fields = dict(FORMS["new"])
    return office.post(target, csrf=csrf, **fields)


def _assert_refused(reply: Any, method: str, path: str) -> None:
    if method == "GET":
        assert reply.status == 303, (path, reply.status)
        assert reply.headers["Location"].startswith("/backoffice/login?next=")
    else:
        assert reply.status == 401, (path, reply.status)
        assert "请先登录" in reply.text
    assert reply.headers["Cache-Control"] == "no-store"


@pytest.mark.parametrize(("method", "path"), VIEWS, ids=[f"{m} {p}" for m, p in VIEWS])
@pytest.mark.parametrize("session", ["none", "expired", "token-withdrawn", "forged"])
def test_without_a_live_session_nothing_is_read_or_changed(
        office: BackOffice, client: Any, records: dict[str, int], clock: Any, method: str,
        path: str, session: str) -> None:
    if session != "none":
        assert office.sign_in().status == 303
    if session == "expired":
        clock.advance(8 * 3600 + 1)
    elif session == "token-withdrawn":
        settings.configure(operator_tokens=("another-operator-token-0001",))
    elif session == "forged":
        office.browser.set_cookie("sorvane_backoffice", "x" * 43, path="/backoffice")
    before = _snapshot(client.env)
    reply = _send(office, method, path, records, csrf=office.csrf)
    _assert_refused(reply, method, path)
    assert "兑换券" not in reply.text and "C-0001" not in reply.text
    assert _snapshot(client.env) == before


@pytest.mark.parametrize(("method", "path"), POSTS, ids=[p for _m, p in POSTS])
@pytest.mark.parametrize("csrf", ["", "wrong-token", "other-session"])
def test_a_post_without_the_sessions_csrf_token_is_refused(
        office: BackOffice, client: Any, records: dict[str, int], method: str, path: str,
        csrf: str) -> None:
    office.sign_in()
    if csrf == "other-session":
        other = BackOffice(client.app)
        other.sign_in()
        csrf = other.csrf
    before = _snapshot(client.env)
    reply = _send(office, method, path, records, csrf=csrf)
    assert reply.status == 403, reply.text
    assert "表单已失效" in reply.text
    assert _snapshot(client.env) == before


def test_sign_in_sets_a_strict_http_only_cookie_and_keeps_only_a_digest(
        office: BackOffice, client: Any) -> None:
    reply = office.sign_in()
    assert reply.status == 303 and reply.headers["Location"] == "/backoffice/orders"
    cookie = next(value for value in reply.headers.getlist("Set-Cookie")
                  if value.startswith("sorvane_backoffice="))
    attributes = {part.strip().split("=")[0].lower() for part in cookie.split(";")}
    assert {"httponly", "max-age", "path"} <= attributes
    assert "SameSite=Strict" in cookie and "Path=/backoffice" in cookie
    assert "Secure" not in cookie  # plain http here; https requests get Secure
    key = office.session_cookie()
    (stored,) = client.env["backoffice.session"].search([])
    assert stored.key_digest == hashlib.sha256(key.encode()).hexdigest()
    assert key not in (stored.key_digest, stored.csrf_token, stored.operator_digest)
    assert OPERATOR_TOKEN not in (stored.key_digest, stored.operator_digest)


def test_https_sign_in_marks_the_cookie_secure(office: BackOffice) -> None:
    page = office.browser.get("/backoffice/login", base_url="https://shop.example")
    form = hidden_fields(page.get_data(as_text=True))
    reply = office.browser.post("/backoffice/login", base_url="https://shop.example",
                                data={"login_token": form["login_token"], "next": "",
                                      "token": OPERATOR_TOKEN})
    assert reply.status_code == 303
    assert "Secure" in reply.headers["Set-Cookie"]


@pytest.mark.parametrize(
    "token",
    [OPERATOR_TOKEN[:-1], OPERATOR_TOKEN + "x", "", OPERATOR_TOKEN.upper()],
    ids=["one-short", "one-more", "empty", "other-case"],
)
def test_a_wrong_token_opens_nothing_and_says_nothing_more(
        office: BackOffice, client: Any, token: str) -> None:
    reply = office.sign_in(token)
    assert reply.status == 401
    assert "操作员凭证无效" in reply.text
    assert office.session_cookie() is None
    assert client.env["backoffice.session"].search_count([]) == 0


def test_sign_in_without_the_pages_own_token_is_refused(office: BackOffice, client: Any) -> None:
    # A form posted from elsewhere carries no cookie of the sign-in page.
    reply = office.browser.post("/backoffice/login",
                                data={"login_token": "guess", "token": OPERATOR_TOKEN})
    assert reply.status_code == 403
    assert client.env["backoffice.session"].search_count([]) == 0


@pytest.mark.parametrize(
    ("asked", "landing"),
    [
        ("/backoffice/coupons?state=draft", "/backoffice/coupons?state=draft"),
        ("https://evil.example/backoffice/orders", "/backoffice/orders"),
        ("//evil.example/backoffice/x", "/backoffice/orders"),
        ("/api/post_user_info", "/backoffice/orders"),
        ("/backoffice/../api/docs", "/backoffice/orders"),
    ],
)
def test_after_sign_in_only_back_office_paths_are_followed(
        office: BackOffice, asked: str, landing: str) -> None:
    form = hidden_fields(office.get("/backoffice/login", next=asked).text)
    reply = office.browser.post("/backoffice/login", data={
        "login_token": form["login_token"], "next": form["next"], "token": OPERATOR_TOKEN})
    assert reply.headers["Location"] == landing


def test_sign_out_ends_the_session_in_the_records(office: BackOffice, client: Any) -> None:
    office.sign_in()
    key = office.session_cookie()
    assert office.get("/backoffice/orders").status == 200
    reply = office.post("/backoffice/logout")
    assert reply.status == 303 and reply.headers["Location"] == "/backoffice/login"
    assert client.env["backoffice.session"].search_count([]) == 0
    # The old cookie, sent again, opens nothing.
    office.browser.set_cookie("sorvane_backoffice", key, path="/backoffice")
    assert office.get("/backoffice/orders").status == 303


def test_pages_are_never_cached_nor_framed(office: BackOffice) -> None:
    office.sign_in()
    reply = office.get("/backoffice/orders")
    assert reply.headers["Cache-Control"] == "no-store"
    assert reply.headers["X-Frame-Options"] == "DENY"
    assert "frame-ancestors 'none'" in reply.headers["Content-Security-Policy"]
    assert reply.headers["Content-Type"].startswith("text/html")


def test_a_notice_is_shown_only_when_the_back_office_signed_it(office: BackOffice) -> None:
    office.sign_in()
    for signature in ("0" * 64, "签名"):
        forged = office.get("/backoffice/orders", notice="n:退款成功", sig=signature)
        assert forged.status == 200 and "退款成功" not in forged.text


def test_a_session_opened_on_one_host_serves_on_another(office: BackOffice, db: Any) -> None:
    # Sessions live in the records, not in a process: every worker and host knows them.
    office.sign_in()
    other = BackOffice(build_app(db))
    other.browser.set_cookie("sorvane_backoffice", office.session_cookie(), path="/backoffice")
    assert other.get("/backoffice/orders").status == 200
    assert other.post("/backoffice/logout", csrf=office.csrf).status == 303
    assert office.get("/backoffice/orders").status == 303
