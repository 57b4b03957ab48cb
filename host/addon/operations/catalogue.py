"""The local menu: products and categories, and the fill from the middleware's menu of a store."""

from __future__ import annotations

import datetime as _dt
import re
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.middleware import tamo_login
from host.addon.helpers.outbound import requests
from host.addon.helpers.steps import commit_step, end_reading
from host.addon.operations.common import OperationRefused, fen, hold_named_lock, run_step
from host.addon.services import middleware as forms
from host.addon.services.envelope import (
    CODE_OK,
    CODE_TOKEN_EXPIRED,
    EnvelopeError,
    has_envelope,
    unwrap,
)
from host.framework import http
from host.framework.environment import Environment

LINK_SEPARATORS = re.compile("[,，]")
STORE_CODE = re.compile(r"[A-Za-z0-9_-]{1,32}")
FAILED = "同步菜单信息失败："
FILL_LOCK = "operations.menu_fill"
LOG_TITLE = "同步菜单信息"
LOG_ROLE = "卡券后台"


@dataclass
class ProductRow:
    id: int
    name: str
    link_id: str
    price_fen: int
    category_id: int | None
    category_name: str
    is_multiple: bool
    component_of: list[int]  # ids of the multiple products holding it
    uncategorised: bool  # no category, and not a component: the menu never shows it


@dataclass
class CategoryRow:
    id: int
    number: int
    name: str
    image: str
    products: int


@dataclass
class FillResult:
    store_code: str
    date: str
    created: list[ProductRow] = field(default_factory=list)
    existing: int = 0  # items of the menu already here (left as they are)
    skipped: int = 0  # items without a link id: nothing could ever show them
    price_changed: list[tuple[int, str, int, int]] = field(default_factory=list)
    # (product id, link id, recorded fen, the menu's fen): for the operator to look at


def _pieces(link_id: Any) -> list[str]:
    """The middleware ids a product stands for (joined by "," or "，")."""
    return [piece.strip() for piece in LINK_SEPARATORS.split(link_id or "") if piece.strip()]


def product_row(product: Any, parents: dict[int, list[int]]) -> ProductRow:
    component_of = parents.get(product.id, [])
    return ProductRow(
        id=product.id,
        name=product.name or "",
        link_id=product.link_id or "",
        price_fen=fen(product.unit_price),
        category_id=product.type_id.id or None,
        category_name=product.type_id.name or "",
        is_multiple=bool(product.is_multiple),
        component_of=component_of,
        uncategorised=not product.type_id and not component_of,
    )


def _parents(env: Environment) -> dict[int, list[int]]:
    parents: dict[int, list[int]] = {}
    for line in env["tamo.product.line"].sudo().search([]):
        if line.product_id and line.parent_product_id:
            parents.setdefault(line.product_id.id, []).append(line.parent_product_id.id)
    return parents


def list_products(env: Environment, uncategorised_only: bool = False) -> list[ProductRow]:
    """Every product (by id), each flagged when the menu would never show it: no category,
    and not a component of a multiple product."""
    parents = _parents(env)
    rows = [product_row(product, parents)
            for product in env["tamo.product"].sudo().search([], order="id")]
    return [row for row in rows if row.uncategorised] if uncategorised_only else rows


def list_categories(env: Environment) -> list[CategoryRow]:
    """The categories in menu order, with how many products each holds."""
    products = env["tamo.product"].sudo()
    counts = {group["type_id"][0]: group["type_id_count"]
              for group in products.read_group([("type_id", "!=", False)], ["type_id"],
                                               ["type_id"])}
    categories = env["tamo.product.type"].sudo().search([], order="number, id")
    return [CategoryRow(id=c.id, number=c.number or 0, name=c.name or "", image=c.image or "",
                        products=counts.get(c.id, 0)) for c in categories]


def _checked(store_code: Any, date: Any) -> tuple[str, str]:
    store = str(store_code or "").strip()
    day = str(date or "").strip()
    try:
        _dt.date.fromisoformat(day)
        valid_day = len(day) == 10
    except ValueError:
        valid_day = False
    if not valid_day or not STORE_CODE.fullmatch(store):
        raise OperationRefused("门店或日期有误")
    return store, day


def _failed(why: str) -> OperationRefused:
    return OperationRefused(FAILED + why)


def _post_menu(payload: dict[str, Any]) -> Any:
    url = settings.current.middleware_url + forms.GET_MENU
    try:
        response = requests.post(url, json=payload)
    except requests.exceptions.RequestException as exc:
        create_api_log(log_title=LOG_TITLE, log_role=LOG_ROLE, log=exc)
        raise _failed("中间件无法访问") from exc
    try:
        return response.json()
    except ValueError as exc:
        create_api_log(log_title=LOG_TITLE, log_role=LOG_ROLE, log=response)
        raise _failed("中间件应答有误") from exc


def _fetch_menu(env: Environment, store: str, day: str) -> list[Any]:
    """The store's menu classes; no transaction is open while the middleware answers."""
    token = env["ir.config_parameter"].sudo().get_param("token") or ""
    payload = forms.menu_payload(token, day, store)
    end_reading(env)
    answer = _post_menu(payload)
    if has_envelope(answer) and answer["d"].get("code") == CODE_TOKEN_EXPIRED:
        try:
            # One host logs in at a time (the helper holds the token's row meanwhile).
            payload = commit_step(env, lambda: tamo_login(payload))
        except (requests.exceptions.RequestException, ValueError) as exc:
            raise _failed("登录中间件失败") from exc
        answer = _post_menu(payload)
    if not has_envelope(answer):
        raise _failed("中间件应答有误")
    if answer["d"].get("code") != CODE_OK:
        raise _failed(str(answer["d"].get("data") or answer["d"].get("code")))
    try:
        menu = unwrap(answer)
    except EnvelopeError as exc:
        raise _failed("中间件应答有误") from exc
    if not isinstance(menu, list):
        raise _failed("中间件应答有误")
    return menu


def _items(menu: list[Any]) -> tuple[list[dict[str, Any]], int]:
    """The distinct items of the classes' own lists, first of each link id, with their
    price in fen; and how many items had no link id (nothing could ever show them)."""
    items: dict[str, dict[str, Any]] = {}
    skipped = 0
    for menu_class in menu:
        entries = menu_class.get("menuList") if isinstance(menu_class, dict) else None
        for item in entries or []:
            if not isinstance(item, dict):
                continue
            link_id = str(item.get("linkId") or "").strip()
            if not link_id:
                skipped += 1
                continue
            if link_id in items:
                continue
            price = item.get("price")
            try:
                price_fen = int(price) if isinstance(price, str) else price
                whole = isinstance(price_fen, (int, float)) and price_fen == int(price_fen)
            except (TypeError, ValueError, OverflowError):
                whole = False
            if not whole or price_fen < 0:
                raise _failed(f"商品 {link_id} 的价格有误")
            items[link_id] = {**item, "fen": int(price_fen)}
    return list(items.values()), skipped


def _create(env: Environment, result: FillResult, items: list[dict[str, Any]]) -> FillResult:
    # Two fills at once: the second waits here and then sees what the first made.
    hold_named_lock(env, FILL_LOCK)
    products = env["tamo.product"].sudo()
    known: dict[str, Any] = {}
    for product in products.search([]):
        for piece in _pieces(product.link_id):
            known.setdefault(piece, product)
    image_host = settings.current.image_host_url
    for item in items:
        link_id = str(item.get("linkId")).strip()
        existing = known.get(link_id)
        if existing:
            result.existing += 1
            if existing.link_id == link_id and fen(existing.unit_price) != item["fen"]:
                result.price_changed.append((existing.id, link_id, fen(existing.unit_price),
                                             item["fen"]))
            continue
        product = products.create({
            "name": item.get("nameCn") or "",
            "link_id": link_id,
            "image": image_host + (item.get("imageUrl") or ""),
            "unit_price": item["fen"] / 100,
            "remark": item.get("descCn") or "",
        })
        known[link_id] = product
        result.created.append(product_row(product, {}))
    return result


def fill_menu(env: Environment, store_code: str, date: str) -> FillResult:
    """Create the products of the store's menu for `date` (YYYY-MM-DD) that are not here yet.

    One middleware call (and a second after a token renewal), bounded by the
    deployment's time-outs and made with no transaction open; the products are
    then created under the fill's lock, so a second fill, or two at once, creates
    nothing twice.  A product stands for a menu item when one of its link ids is
    the item's; it is left as it is (a price that differs is reported).  Refused:
    a bad store code or date ("门店或日期有误"), the middleware unreachable or
    refusing, or an item without a whole price ("同步菜单信息失败：...").
    """
    store, day = _checked(store_code, date)
    with _request_bound(env):
        items, skipped = _items(_fetch_menu(env, store, day))
        result = FillResult(store, day, skipped=skipped)
        return run_step(env, lambda: _create(env, result, items))


@contextmanager
def _request_bound(env: Environment) -> Iterator[None]:
    """The middleware helpers reach for the current request: give them `env` outside one."""
    if http.current_request() is not None:
        yield
        return
    with http.job_request(env):
        yield
