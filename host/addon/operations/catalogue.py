"""The local menu: products and categories, and the fill from the middleware's menu of a store."""

from __future__ import annotations

from dataclasses import dataclass, field

from host.framework.environment import Environment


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
    price_changed: list[tuple[int, str, int, int]] = field(default_factory=list)
    # (product id, link id, recorded fen, the menu's fen): for the operator to look at


def list_products(env: Environment, uncategorised_only: bool = False) -> list[ProductRow]:
    """Every product (by id), each flagged when the menu would never show it."""
    raise NotImplementedError


def list_categories(env: Environment) -> list[CategoryRow]:
    """The categories in menu order, with how many products each holds."""
    raise NotImplementedError


def fill_menu(env: Environment, store_code: str, date: str) -> FillResult:
    """Create the products of the store's menu for `date` (YYYY-MM-DD) that are not here yet.

    One middleware call (and a second after a token renewal), bounded by the
    deployment's time-outs and made with no lock held; the products are then
    created under the fill's lock, so a second fill, or two at once, creates
    nothing twice.  Refused: a bad store code or date ("门店或日期有误"), the
    middleware unreachable or refusing ("同步菜单信息失败：...").
    """
    raise NotImplementedError
