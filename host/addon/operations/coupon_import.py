"""Coupon codes for one product, imported from a CSV file: a preview first, then all or nothing.

The file is UTF-8 text (a byte-order mark is allowed), one coupon per row:
`code[,name[,start_date]]`; a first row naming the columns ("code" or "券码")
is skipped.  `name` defaults to the product's name followed by "兑换券",
`start_date` (YYYY-MM-DD) to today in Shanghai.
"""

from __future__ import annotations

import csv
import datetime as _dt
import io
from dataclasses import dataclass, field
from typing import Any

from host.addon.operations.common import (
    OperationRefused,
    hold_named_lock,
    run_step,
    today_shanghai,
)
from host.framework.environment import Environment

MAX_ROWS = 50_000
MAX_CODE_LENGTH = 64
MAX_NAME_LENGTH = 100
HEADER_NAMES = ("code", "券码")
IMPORT_LOCK = "operations.coupon_import"
LOOKUP_BATCH = 500


@dataclass
class ImportRow:
    line: int  # the row's line number in the file, from 1
    code: str
    name: str
    start_date: _dt.date


@dataclass
class BadRow:
    line: int
    text: str
    reason: str


@dataclass
class Duplicate:
    line: int
    code: str
    first_line: int | None  # the earlier row of the file with it; None: an existing coupon


@dataclass
class ImportPreview:
    product_id: int
    product_name: str
    rows: list[ImportRow] = field(default_factory=list)  # what would be imported
    duplicates: list[Duplicate] = field(default_factory=list)
    bad_rows: list[BadRow] = field(default_factory=list)

    @property
    def clean(self) -> bool:
        """Nothing to report: `apply_import` would import every row."""
        return bool(self.rows) and not self.duplicates and not self.bad_rows


@dataclass
class ImportResult:
    product_id: int
    coupon_ids: list[int]

    @property
    def count(self) -> int:
        return len(self.coupon_ids)


def _product(env: Environment, product_id: Any) -> Any:
    try:
        product = env["tamo.product"].sudo().browse(int(product_id)).exists()
    except (TypeError, ValueError):
        product = None
    if not product:
        raise OperationRefused("商品不存在")
    return product


def _text(data: bytes) -> str:
    if not data or not data.strip():
        raise OperationRefused("文件为空")
    if b"\x00" in data:
        raise OperationRefused("文件不是 CSV 格式")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise OperationRefused("文件不是 UTF-8 编码的 CSV") from exc


def _records(text: str) -> list[tuple[int, list[str]]]:
    """(line number, cells) of each row that is not blank."""
    try:
        rows = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    except csv.Error as exc:
        raise OperationRefused("文件不是 CSV 格式") from exc
    if len(rows) > MAX_ROWS + 1:
        raise OperationRefused(f"文件行数过多（最多{MAX_ROWS}行）")
    found = []
    for number, cells in enumerate(rows, start=1):
        cells = [cell.strip() for cell in cells]
        if any(cells):
            found.append((number, cells))
    if found and found[0][1][0].lower() in HEADER_NAMES:
        found = found[1:]
    return found


def _row(number: int, cells: list[str], default_name: str,
         today: _dt.date) -> ImportRow | BadRow:
    text = ",".join(cells)
    code = cells[0]
    if len(cells) > 3:
        return BadRow(number, text, "列数过多")
    if not code:
        return BadRow(number, text, "券码为空")
    if len(code) > MAX_CODE_LENGTH:
        return BadRow(number, text, f"券码过长（最多{MAX_CODE_LENGTH}个字符）")
    if not code.isprintable() or any(char.isspace() for char in code):
        return BadRow(number, text, "券码含空白或不可见字符")
    name = cells[1] if len(cells) > 1 and cells[1] else default_name
    if len(name) > MAX_NAME_LENGTH:
        return BadRow(number, text, f"名称过长（最多{MAX_NAME_LENGTH}个字符）")
    start = today
    if len(cells) > 2 and cells[2]:
        try:
            start = _dt.date.fromisoformat(cells[2])
        except ValueError:
            return BadRow(number, text, "日期格式有误（应为 YYYY-MM-DD）")
    return ImportRow(number, code, name, start)


def _existing_codes(env: Environment, codes: list[str]) -> set[str]:
    coupons = env["tamo.coupon"].sudo()
    found: set[str] = set()
    for start in range(0, len(codes), LOOKUP_BATCH):
        batch = codes[start:start + LOOKUP_BATCH]
        found.update(coupons.search([("code", "in", batch)]).mapped("code"))
    return found


def preview_import(env: Environment, product_id: int, data: bytes) -> ImportPreview:
    """What importing `data` for the product would do; writes nothing.

    Refused (OperationRefused): no such product ("商品不存在"), an empty file
    ("文件为空"), a file that is not UTF-8 text ("文件不是 UTF-8 编码的 CSV"),
    one that is not CSV ("文件不是 CSV 格式"), too many rows ("文件行数过多").
    """
    product = _product(env, product_id)
    records = _records(_text(data))
    preview = ImportPreview(product.id, product.name or "")
    default_name = f"{product.name or ''}兑换券"
    today = today_shanghai()
    first_line: dict[str, int] = {}
    for number, cells in records:
        row = _row(number, cells, default_name, today)
        if isinstance(row, BadRow):
            preview.bad_rows.append(row)
        elif row.code in first_line:
            preview.duplicates.append(Duplicate(number, row.code, first_line[row.code]))
        else:
            first_line[row.code] = number
            preview.rows.append(row)
    existing = _existing_codes(env, [row.code for row in preview.rows])
    if existing:
        preview.duplicates += [Duplicate(row.line, row.code, None)
                               for row in preview.rows if row.code in existing]
        preview.duplicates.sort(key=lambda duplicate: duplicate.line)
        preview.rows = [row for row in preview.rows if row.code not in existing]
    return preview


def problems(preview: ImportPreview) -> str:
    """The preview's problems in a few words, for a refusal."""
    parts = []
    if preview.bad_rows:
        lines = "、".join(str(bad.line) for bad in preview.bad_rows[:10])
        parts.append(f"{len(preview.bad_rows)}行格式有误（第{lines}行）")
    in_file = [d for d in preview.duplicates if d.first_line is not None]
    if in_file:
        parts.append(f"{len(in_file)}个券码在文件中重复")
    existing = [d for d in preview.duplicates if d.first_line is None]
    if existing:
        parts.append(f"{len(existing)}个券码已存在")
    if not parts and not preview.rows:
        parts.append("没有可导入的券码")
    return "；".join(parts)


def _import(env: Environment, product_id: Any, data: bytes) -> ImportResult:
    # One import at a time, whatever the product: codes are unique over all coupons.
    hold_named_lock(env, IMPORT_LOCK)
    preview = preview_import(env, product_id, data)
    if not preview.clean:
        raise OperationRefused("导入文件有误：" + problems(preview))
    coupons = env["tamo.coupon"].sudo().create([
        {"code": row.code, "name": row.name, "state": "draft", "product_id": preview.product_id,
         "start_date": row.start_date}
        for row in preview.rows
    ])
    return ImportResult(preview.product_id, list(coupons.ids))


def apply_import(env: Environment, product_id: int, data: bytes) -> ImportResult:
    """Import every row of `data`, or none: refused when the preview, made again under the
    import's lock, reports any duplicate or bad row ("导入文件有误：..."), or has no row."""
    return run_step(env, lambda: _import(env, product_id, data))
