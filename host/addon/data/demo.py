"""The demo seed: credentials, a middleware account, keyword lists, the menu, coupons.

It runs once per database: a settings key marks it done, so running it again
(every `make run`) changes nothing.  Product link ids match the sandbox's demo
menu: "M101".."M112" are on sale there, "M110".."M112" are the three
components of the one multiple product, "M190" and "M191" are off sale.
"""

from __future__ import annotations

from typing import Any

from host.addon import settings
from host.addon.models.config import WXAPI
from host.framework import clock

SEED_MARK = "sorvane.demo_seed"
SEED_VERSION = "1"

CATEGORIES = [
    # (number, name, icon)
    (1, "超值套餐", "/icons/combo.png"),
    (2, "汉堡", "/icons/burger.png"),
    (3, "小食饮料", "/icons/snack.png"),
]

# (link_id, name, unit price in yuan, category number, remark)
PRODUCTS = [
    ("M101", "经典牛肉堡套餐", 35.5, 1, "牛肉堡+薯条+可乐"),
    ("M102", "香辣鸡腿堡套餐", 32.5, 1, "鸡腿堡+薯条+可乐"),
    ("M103", "双人分享餐", 69.9, 1, "两个汉堡两份小食两杯饮料"),
    ("M190", "限定双人餐", 79.9, 1, "已售罄"),
    ("M104", "经典牛肉堡", 22.0, 2, "100%纯牛肉饼"),
    ("M105", "香辣鸡腿堡", 19.5, 2, "整块鸡腿肉"),
    ("M106", "鳕鱼堡", 18.5, 2, "深海鳕鱼"),
    ("M107", "双层芝士堡", 26.5, 2, "双层牛肉双层芝士"),
    ("M108", "中薯条", 11.5, 3, "现炸薯条"),
    ("M109", "鸡块五块", 12.5, 3, "外酥里嫩"),
    ("M110", "汉堡三选一", 15.5, 3, "套餐主食"),
    ("M111", "小食二选一", 8.0, 3, "套餐小食"),
    ("M112", "中杯可乐", 7.0, 3, "冰爽可乐"),
    ("M191", "季节限定饮品", 15.0, 3, "暂停供应"),
    # Two items sold together; the full-width comma joins link ids as well.
    ("M108，M109", "薯条鸡块拼盘", 21.0, 3, "中薯条+鸡块五块"),
]

MULTIPLE_PRODUCT = {
    "name": "自选超值三件套",
    "link_id": "M110,M111,M112",
    "unit_price": 29.9,
    "category": 1,
    "remark": "汉堡三选一+小食二选一+中杯可乐",
    "components": ["M110", "M111", "M112"],
}

KEYWORDS = {
    "hot_search": "汉堡，套餐，薯条，可乐，鸡块",
    "order_remark": "少冰，去冰，不要辣，多加番茄酱",
}

# Coupons "DEMO-0001".."DEMO-0020" go round these products.
COUPON_PRODUCTS = ["M104", "M105", "M106", "M108", "M109", "M101", "M110", "M112"]
COUPON_COUNT = 20


def _image(link_id: str) -> str:
    first = link_id.replace("，", ",").split(",")[0]
    return f"{settings.current.image_host_url}/menu/{first}.png"


def _credentials(env) -> None:
    env["api.config"].sudo().create(
        {
            "name": WXAPI,
            "app_id": settings.current.wechat_app_id,
            "secret": settings.current.wechat_app_secret,
        }
    )
    env["account.config"].sudo().create(
        {
            "name": "演示账号",
            "ticket": "sbx-ticket-0001",
            "deviceid": "sbx-device-0001",
            "effective": True,
        }
    )
    env["keyword.config"].sudo().create(
        [{"name": name, "keyword": text} for name, text in KEYWORDS.items()]
    )


def _menu(env) -> dict[str, Any]:
    types = {
        number: env["tamo.product.type"].sudo().create(
            {"number": number, "name": name, "image": settings.current.image_host_url + icon}
        )
        for number, name, icon in CATEGORIES
    }
    products: dict[str, Any] = {}
    for link_id, name, price, category, remark in PRODUCTS:
        products[link_id] = env["tamo.product"].sudo().create(
            {
                "name": name,
                "link_id": link_id,
                "image": _image(link_id),
                "unit_price": price,
                "remark": remark,
                "is_multiple": False,
                "type_id": types[category].id,
            }
        )
    meal = MULTIPLE_PRODUCT
    multiple = env["tamo.product"].sudo().create(
        {
            "name": meal["name"],
            "link_id": meal["link_id"],
            "image": _image(meal["components"][0]),
            "unit_price": meal["unit_price"],
            "remark": meal["remark"],
            "is_multiple": True,
            "type_id": types[meal["category"]].id,
        }
    )
    env["tamo.product.line"].sudo().create(
        [
            {"parent_product_id": multiple.id, "product_id": products[link_id].id}
            for link_id in meal["components"]
        ]
    )
    products["multiple"] = multiple
    return products


def _coupons(env, products: dict[str, Any]) -> None:
    today = clock.now().date()
    values = []
    for number in range(1, COUPON_COUNT + 1):
        product = products[COUPON_PRODUCTS[(number - 1) % len(COUPON_PRODUCTS)]]
        values.append(
            {
                "code": f"DEMO-{number:04d}",
                "name": f"{product.name}兑换券",
                "state": "draft",
                "product_id": product.id,
                "start_date": today,
            }
        )
    env["tamo.coupon"].sudo().create(values)


def is_seeded(env) -> bool:
    return bool(env["ir.config_parameter"].sudo().get_param(SEED_MARK))


def seed(env) -> bool:
    """Fill the demo data unless it is there already; returns whether it seeded now."""
    if is_seeded(env):
        return False
    _credentials(env)
    products = _menu(env)
    _coupons(env, products)
    env["ir.config_parameter"].sudo().set_param(SEED_MARK, SEED_VERSION)
    return True
