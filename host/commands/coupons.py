"""`python -m host coupons import|list|void`."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from host.addon.operations.coupon_import import (
    ImportPreview,
    apply_import,
    preview_import,
    problems,
)
from host.addon.operations.coupons import COUPON_STATES, list_coupons, void_coupon
from host.commands.common import REFUSED, add_common, page_line, run, table

IMPORT_HELP = """\
Import coupon codes for one product from a UTF-8 CSV file, one coupon a row:
code[,name[,start_date YYYY-MM-DD]]; a first row `code,...` is skipped.  Every
row is imported, or none: a file with a bad row or a code met twice or already
known is refused (exit 1) with each problem and its line.  --dry-run only
shows what would be imported.
"""


def add_to(commands: Any) -> None:
    coupons = commands.add_parser("coupons", help="import coupon codes; list or void coupons")
    actions = coupons.add_subparsers(dest="action", required=True)

    imports = actions.add_parser("import", help="import codes from a CSV file",
                                 description=IMPORT_HELP,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    imports.add_argument("file", type=argparse.FileType("rb"), help="the CSV file (- : stdin)")
    imports.add_argument("--product", type=int, required=True, help="the product's id")
    imports.add_argument("--dry-run", action="store_true", help="check and show, import nothing")
    add_common(imports)
    imports.set_defaults(func=cmd_import)

    listing = actions.add_parser("list", help="coupons, newest first")
    listing.add_argument("--state", choices=COUPON_STATES)
    listing.add_argument("--owner", help="the owner's user id, or a part of the name")
    listing.add_argument("--product", type=int, help="the product's id")
    listing.add_argument("--code", help="a part of the code")
    listing.add_argument("--page", type=int, default=1)
    listing.add_argument("--per-page", type=int, default=50)
    add_common(listing)
    listing.set_defaults(func=cmd_list)

    void = actions.add_parser("void", help="void a coupon nobody has exchanged")
    void.add_argument("coupon", type=int, help="the coupon's id")
    add_common(void)
    void.set_defaults(func=cmd_void)


def preview_lines(preview: ImportPreview) -> list[str]:
    lines = [f"{len(preview.rows)} codes to import for product {preview.product_id}"
             f" ({preview.product_name})"]
    for bad in preview.bad_rows:
        lines.append(f"line {bad.line}: {bad.reason}: {bad.text}")
    for duplicate in preview.duplicates:
        where = (f"also on line {duplicate.first_line}" if duplicate.first_line is not None
                 else "already exists")
        lines.append(f"line {duplicate.line}: {duplicate.code} {where}")
    return lines


def cmd_import(args: argparse.Namespace) -> int:
    with args.file as source:
        data = source.read()
    if args.dry_run:
        outcome: dict[str, Any] = {}

        def preview(env: Any) -> ImportPreview:
            outcome["preview"] = preview_import(env, args.product, data)
            return outcome["preview"]

        code = run(args, preview, preview_lines)
        found = outcome.get("preview")
        if code == 0 and found is not None and not found.clean:
            print(f"refused: {problems(found)}", file=sys.stderr)
            return REFUSED
        return code
    return run(args, lambda env: apply_import(env, args.product, data),
               lambda result: [f"imported {result.count} codes for product {result.product_id}"])


def cmd_list(args: argparse.Namespace) -> int:
    def text(page: Any) -> list[str]:
        return table([(c.id, c.code, c.state, c.product_name, c.owner_name or "-",
                       c.start_date, c.name) for c in page.rows],
                     ("id", "code", "state", "product", "owner", "from", "name")) + [
            page_line(page, "coupons")]

    return run(args, lambda env: list_coupons(env, args.state, args.owner, args.product,
                                              args.code, args.page, args.per_page), text)


def cmd_void(args: argparse.Namespace) -> int:
    return run(args, lambda env: void_coupon(env, args.coupon),
               lambda row: [f"coupon {row.code} (id {row.id}) voided"])
