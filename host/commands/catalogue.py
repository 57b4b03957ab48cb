"""`python -m host catalogue list|fill`."""

from __future__ import annotations

import argparse
from typing import Any

from host.addon.operations.catalogue import FillResult, fill_menu, list_categories, list_products
from host.commands.common import add_common, run, table, yuan


def add_to(commands: Any) -> None:
    catalogue = commands.add_parser("catalogue", help="products and categories; the menu fill")
    actions = catalogue.add_subparsers(dest="action", required=True)

    listing = actions.add_parser("list", help="categories and products, the uncategorised flagged")
    listing.add_argument("--uncategorised", action="store_true",
                         help="only products the menu never shows (no category, no set)")
    add_common(listing)
    listing.set_defaults(func=cmd_list)

    fill = actions.add_parser(
        "fill", help="create the products of a store's menu that are not here yet",
        description="Ask the middleware for the store's menu of the day and create a product"
                    " for each item whose link id no product has yet; a second fill creates"
                    " nothing. Prices that differ from the menu's are listed, not changed.")
    fill.add_argument("--store", required=True, help="the store's code")
    fill.add_argument("--date", required=True, metavar="YYYY-MM-DD", help="the menu's day")
    add_common(fill)
    fill.set_defaults(func=cmd_fill)


def cmd_list(args: argparse.Namespace) -> int:
    def work(env: Any) -> dict[str, Any]:
        return {"categories": [] if args.uncategorised else list_categories(env),
                "products": list_products(env, uncategorised_only=args.uncategorised)}

    def text(found: dict[str, Any]) -> list[str]:
        lines: list[str] = []
        if found["categories"]:
            lines += table([(c.id, c.number, c.name, c.products) for c in found["categories"]],
                           ("id", "position", "category", "products")) + [""]
        lines += table([(p.id, p.name, p.link_id, yuan(p.price_fen),
                         p.category_name or ("(in a set)" if p.component_of else "-"),
                         "yes" if p.is_multiple else "", "UNCATEGORISED" if p.uncategorised
                         else "") for p in found["products"]],
                       ("id", "product", "link id", "price", "category", "set", ""))
        flagged = sum(1 for p in found["products"] if p.uncategorised)
        lines.append(f"{len(found['products'])} products, {flagged} never shown on the menu"
                     " (no category)")
        return lines

    return run(args, work, text)


def fill_lines(result: FillResult) -> list[str]:
    lines = [f"menu of {result.store_code} on {result.date}: {len(result.created)} products"
             f" created, {result.existing} already here, {result.skipped} items without link id"]
    lines += [f"  created {p.id} {p.link_id} {p.name} {yuan(p.price_fen)}"
              for p in result.created]
    lines += [f"  price differs: product {pid} ({link}) {yuan(mine)} here, {yuan(theirs)} on"
              " the menu" for pid, link, mine, theirs in result.price_changed]
    return lines


def cmd_fill(args: argparse.Namespace) -> int:
    return run(args, lambda env: fill_menu(env, args.store, args.date), fill_lines)
