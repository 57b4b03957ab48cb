"""What the system tests look at in the database: row snapshots, a small world of records,
and the marks of an answer that leaks the host's insides."""

from __future__ import annotations

import re
from typing import Any

from host.framework import fields
from host.framework.registry import registry

# Written by every request on purpose, even a failed one.
UNTRACKED_MODELS = {"api.log"}

# What a refused request of these routes keeps on purpose: a refused order stays,
# cancelled, with its number and the reason (and the phone it gave goes to the
# user first); a refund order stays when WeChat Pay refuses the refund; a refused
# coupon exchange is counted against its user.
KEPT_ON_REFUSAL = {
    "post_exchange_coupon": {"tamo_coupon_failure", "tamo_user"},
    "create_sale_order": {"sale_order", "ir_sequence", "tamo_user"},
    "post_coupon_sale_order": {"sale_order", "ir_sequence"},
    "wechat_jsapi_refund": {"sale_refund_order", "ir_sequence"},
}

# What only a traceback or a driver message would put in an answer.
INTERNAL_MARKS = re.compile(
    r"Traceback|File \"|line \d+, in |\b\w+(Error|Exception)\b|psycopg|sqlite3|"
    r"/work/|site-packages|host\.framework|host\.addon|SELECT |INSERT |UPDATE |"
    r"Werkzeug Debugger",
)


def tracked_tables() -> list[str]:
    tables: set[str] = set()
    for name, model in registry.items():
        if name in UNTRACKED_MODELS or not model._table:
            continue
        tables.add(model._table)
        for field in model._fields.values():
            if isinstance(field, fields.Many2many) and field.relation:
                tables.add(field.relation)
    return sorted(tables)


def snapshot(env: Any) -> dict[str, list[tuple]]:
    """Every row of every table the routes write (API log aside), in id order."""
    env.invalidate_all()
    rows: dict[str, list[tuple]] = {}
    for table in tracked_tables():
        env.cr.execute(f'SELECT * FROM "{table}"')
        rows[table] = sorted(env.cr.fetchall(), key=repr)
    return rows


def changed_tables(before: dict[str, list[tuple]], after: dict[str, list[tuple]]) -> list[str]:
    return [table for table in before if before[table] != after.get(table)]


def leaks(text: str) -> str | None:
    """The first internal detail found in an answer body, or None."""
    found = INTERNAL_MARKS.search(text)
    return found.group(0) if found else None


def make_world(client: Any) -> dict[str, Any]:
    """Demo data, one logged-in user with an exchanged coupon, a draft order and a done one."""
    from host.addon.data import seed

    env = client.env
    seed(env)
    user = client.make_user(token="tok-world", openid="openid-world", phone="13800001234")
    product = env["tamo.product"].sudo().search([("link_id", "=", "M104")], limit=1)
    coupon = client.make_coupon(product, code="W-0001", state="exchange", user=user)
    draft = client.make_order(user, lines=[{"product_id": product.id, "quantity": 1,
                                            "unit_price": 22.0}])
    done = client.make_order(user, state="done", is_paid=True, transaction_id="4200000001",
                             lines=[{"product_id": product.id, "quantity": 1, "unit_price": 22.0,
                                     "detail_state": "success", "pick_code": "A1001",
                                     "uuid": "u-1"}])
    env.invalidate_all()
    return {"user": user, "product": product, "coupon": coupon, "draft": draft, "done": done}


def secrets_in_logs(client: Any) -> list[str]:
    """API log entries that carry a deployment secret or an app secret."""
    from host.addon import settings

    current = settings.current
    secrets = {current.apiv3_key, current.middleware_password, "PRIVATE KEY",
               *current.operator_tokens}
    secrets |= {s for s in client.env["api.config"].sudo().search([]).mapped("secret") if s}
    found = []
    for entry in client.logs():
        text = f"{entry.name} {entry.role} {entry.log}"
        found += [f"{entry.name}: {secret[:4]}…" for secret in secrets if secret in text]
    return found
