"""Coupon codes imported from CSV: the preview's findings, and an import of all rows or none."""

from __future__ import annotations

import datetime as dt
import threading
from typing import Any

import pytest

from host.addon.operations import OperationRefused
from host.addon.operations.coupon_import import apply_import, preview_import
from tests.operations.conftest import operator_env

GOOD = ("\ufeffcode,name,start_date\r\n"
        "GIFT-001,牛肉堡券,2026-04-01\r\n"
        "\r\n"
        "GIFT-002\r\n"
        "\"GIFT-003\",\"带,逗号的名称\",\r\n").encode()


def _codes(env: Any) -> list[tuple[str, str, str, Any]]:
    env.invalidate_all()
    return [(c.code, c.name, c.state, c.start_date)
            for c in env["tamo.coupon"].search([], order="id")]


def test_a_good_file_is_previewed_then_imported_and_exchangeable(client: Any, sandbox: Any) -> None:
    product = client.make_product()
    preview = preview_import(client.env, product.id, GOOD)
    assert preview.clean and not preview.duplicates and not preview.bad_rows
    assert [(r.line, r.code) for r in preview.rows] == [(2, "GIFT-001"), (4, "GIFT-002"),
                                                        (5, "GIFT-003")]
    assert _codes(client.env) == []  # a preview writes nothing

    with operator_env(client.env.cr.database) as env:
        assert apply_import(env, product.id, GOOD).count == 3
    assert _codes(client.env) == [
        ("GIFT-001", "牛肉堡券", "draft", dt.date(2026, 4, 1)),
        ("GIFT-002", "经典牛肉堡兑换券", "draft", dt.date(2026, 3, 2)),  # today in Shanghai
        ("GIFT-003", "带,逗号的名称", "draft", dt.date(2026, 3, 2)),
    ]
    client.make_user()
    reply = client.post_form("/api/post_exchange_coupon", token="tok-1", code="GIFT-002")
    assert reply.json["code"] == 200


def test_duplicates_and_bad_rows_are_reported_and_nothing_is_imported(client: Any) -> None:
    product = client.make_product()
    client.make_coupon(product, code="OLD-1")
    data = ("A-1\n"
            "A-2,,2026-13-01\n"
            "A-1\n"
            "OLD-1\n"
            "A 3\n"
            ",名称\n"
            "A-4,x,2026-03-01,extra\n"
            + "B" * 65 + "\n"
            "A-5\n").encode()
    preview = preview_import(client.env, product.id, data)
    assert [r.code for r in preview.rows] == ["A-1", "A-5"]
    assert [(d.line, d.code, d.first_line) for d in preview.duplicates] == [
        (3, "A-1", 1), (4, "OLD-1", None)]
    assert [(b.line, b.reason) for b in preview.bad_rows] == [
        (2, "日期格式有误（应为 YYYY-MM-DD）"),
        (5, "券码含空白或不可见字符"),
        (6, "券码为空"),
        (7, "列数过多"),
        (8, "券码过长（最多64个字符）"),
    ]
    with operator_env(client.env.cr.database) as env, pytest.raises(OperationRefused) as refused:
        apply_import(env, product.id, data)
    assert refused.value.message == (
        "导入文件有误：5行格式有误（第2、5、6、7、8行）；1个券码在文件中重复；1个券码已存在")
    assert [c[0] for c in _codes(client.env)] == ["OLD-1"]


@pytest.mark.parametrize(
    ("data", "message"),
    [
        (b"", "文件为空"),
        (b"\n \n", "文件为空"),
        ("券码\nA-1\n".encode("gbk"), "文件不是 UTF-8 编码的 CSV"),
        (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "文件不是 CSV 格式"),
        (b'"A-1,unclosed\n', "文件不是 CSV 格式"),
        (b"code\n", "导入文件有误：没有可导入的券码"),
    ],
    ids=["empty", "blank", "gbk", "binary", "open-quote", "header-only"],
)
def test_files_that_are_not_coupon_csv_are_refused(client: Any, data: bytes, message: str) -> None:
    product = client.make_product()
    with operator_env(client.env.cr.database) as env, pytest.raises(OperationRefused) as refused:
        apply_import(env, product.id, data)
    assert refused.value.message == message
    assert _codes(client.env) == []


def test_the_apply_checks_again_what_was_imported_since_the_preview(client: Any) -> None:
    product = client.make_product()
    assert preview_import(client.env, product.id, b"N-1\nN-2\n").clean
    with operator_env(client.env.cr.database) as env:
        apply_import(env, product.id, b"N-2\n")
    with operator_env(client.env.cr.database) as env, pytest.raises(OperationRefused,
                                                                     match="1个券码已存在"):
        apply_import(env, product.id, b"N-1\nN-2\n")
    assert [c[0] for c in _codes(client.env)] == ["N-2"]


def test_two_imports_at_once_never_make_a_code_twice(client: Any) -> None:
    if client.env.cr.database.dialect.name != "postgresql":
        pytest.skip("real concurrency: PostgreSQL")
    first, second = client.make_product(), client.make_product(name="可乐", link_id="M2")
    files = [(first.id, b"S-1\nS-2\nS-3\n"), (second.id, b"T-1\nS-3\n")] * 2
    start = threading.Barrier(len(files))
    outcomes: list[Any] = []

    def importer(product_id: int, data: bytes) -> None:
        start.wait()
        with operator_env(client.env.cr.database) as env:
            try:
                outcomes.append(apply_import(env, product_id, data).count)
            except OperationRefused as exc:
                outcomes.append(exc.message)

    threads = [threading.Thread(target=importer, args=pair) for pair in files]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    codes = [c[0] for c in _codes(client.env)]
    assert sorted(codes) == sorted(set(codes))
    assert len([o for o in outcomes if isinstance(o, int)]) == 1
