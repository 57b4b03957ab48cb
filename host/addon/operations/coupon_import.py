"""Coupon codes for one product, imported from a CSV file: a preview first, then all or nothing.

The file is UTF-8 text (a byte-order mark is allowed), one coupon per row:
`code[,name[,start_date]]`; a first row naming the columns ("code" or "券码")
is skipped.  `name` defaults to the product's name followed by "兑换券",
`start_date` (YYYY-MM-DD) to today in Shanghai.
"""

from __future__ import annotations

import datetime as _dt
from dataclasses import dataclass, field

from host.framework.environment import Environment

MAX_ROWS = 50_000
MAX_CODE_LENGTH = 64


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


def preview_import(env: Environment, product_id: int, data: bytes) -> ImportPreview:
    """What importing `data` for the product would do; writes nothing.

    Refused (OperationRefused): no such product ("商品不存在"), an empty file
    ("文件为空"), a file that is not UTF-8 text ("文件不是 UTF-8 编码的 CSV"),
    one that is not CSV ("文件不是 CSV 格式"), too many rows ("文件行数过多").
    """
    raise NotImplementedError


def apply_import(env: Environment, product_id: int, data: bytes) -> ImportResult:
    """Import every row of `data`, or none: refused when the preview, made again under the
    import's lock, reports any duplicate or bad row ("导入文件有误：..."), or has no row."""
    raise NotImplementedError
