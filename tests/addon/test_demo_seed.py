"""The demo seed: written once, and its menu matches what the sandbox's store sells."""

from __future__ import annotations

from host.addon.data import seed
from host.addon.data.demo import COUPON_COUNT


def test_seed_runs_once(addon_env):
    assert seed(addon_env) is True
    assert seed(addon_env) is False
    coupons = addon_env["tamo.coupon"].search([])
    assert coupons.mapped("code") == [f"DEMO-{n:04d}" for n in range(1, COUPON_COUNT + 1)]
    assert set(coupons.mapped("state")) == {"draft"}
    assert all(coupons.mapped("start_date"))
    assert len(set(coupons.mapped("product_id"))) > 1
    assert addon_env["api.config"].search_count([("name", "=", "wxapi")]) == 1
    assert addon_env["account.config"].search([]).mapped("effective") == [True]


def test_seeded_menu_lists_what_the_sandbox_store_has_on_sale(client, sandbox):
    seed(client.env)
    reply = client.post_form("/api/post_menu_list", date="2026-03-02", storecode="SH001")
    assert reply.json["code"] == 200
    listed = {}
    for category in reply.json["data"]:
        for item in category["children"]:
            listed[item["name"]] = [child["name"] for child in item.get("grandchild", [])]
    products = client.env["tamo.product"]
    off_sale = products.search([("link_id", "in", ["M190", "M191"])]).mapped("name")
    assert off_sale and not set(off_sale) & set(listed)
    # The three components are listed only inside their multiple product.
    multiple = products.search([("is_multiple", "=", True)])
    components = multiple.line_ids.mapped("product_id.name")
    assert listed[multiple.name] == components
    assert not set(components) & set(listed)
    on_sale_singles = products.search(
        [("is_multiple", "=", False), ("link_id", "not in", ["M190", "M191"])]
    ).filtered(lambda p: p.name not in components)
    assert set(on_sale_singles.mapped("name")) <= set(listed)
