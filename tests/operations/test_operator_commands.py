"""The operator's commands of `python -m host`: help on each, text and JSON, exit 1 on refusal."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from host.cli import main

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def db(sqlite_db: Any) -> Any:
    """The commands' engine does not matter here: the operations are tested on both."""
    return sqlite_db


def _run(capsys: Any, *argv: str) -> tuple[int, str, str]:
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "argv",
    [["orders"], ["orders", "list"], ["orders", "show"], ["refund"], ["coupons"],
     ["coupons", "import"], ["coupons", "list"], ["coupons", "void"], ["catalogue"],
     ["catalogue", "list"], ["catalogue", "fill"]],
    ids=" ".join,
)
def test_every_command_has_help(argv: list[str], capsys: Any) -> None:
    with pytest.raises(SystemExit) as done:
        main([*argv, "--help"])
    assert done.value.code == 0
    assert capsys.readouterr().out.startswith(f"usage: sorvane {' '.join(argv)}")


def test_orders_and_refunds(shop: Any, capsys: Any) -> None:
    url = shop.db.url
    order = shop.paid_order()
    burger, drink = order.line_ids
    code, out, _ = _run(capsys, "orders", "list", "--phone", "1234", "--db", url, "--json")
    listed = json.loads(out)
    assert (code, listed["total"], listed["sums"]["paid_fen"]) == (0, 1, 1850)

    code, out, _ = _run(capsys, "refund", order.name, "--lines", str(drink.id),
                        "--reason", "饮料洒了", "--db", url)
    assert code == 0 and "6.00 asked back" in out and "processing" in out
    code, out, _ = _run(capsys, "refund", str(order.id), "--reason", "门店停业", "--db", url,
                        "--json")
    assert code == 0 and json.loads(out)["fen"] == 1250
    code, out, err = _run(capsys, "refund", str(order.id), "--lines", str(burger.id),
                          "--reason", "再退一次", "--db", url)
    assert (code, out, err) == (1, "", "refused: 订单已退款\n")

    code, out, _ = _run(capsys, "orders", "show", order.name, "--db", url)
    assert code == 0 and "refundable 0.00" in out and "饮料洒了" in out and "门店停业" in out
    refund_id = shop.refunds(order)[0].id
    code, _, err = _run(capsys, "refund", "retry", str(refund_id), "--db", url)
    assert (code, err) == (1, "refused: 退款处理中\n")
    code, out, _ = _run(capsys, "refund", "list", "--state", "processing", "--db", url)
    assert code == 0 and "2 refunds" in out and "18.50 asked back in all" in out
    with pytest.raises(SystemExit) as usage:
        main(["refund", str(order.id), "--db", url])
    assert usage.value.code == 2  # no reason
    assert "--reason is required" in capsys.readouterr().err


def test_coupon_import_list_and_void(client: Any, tmp_path: Path, capsys: Any) -> None:
    url = client.env.cr.database.url
    product = client.make_product()
    bad = tmp_path / "bad.csv"
    bad.write_text("code\nK-1\nK-1\n", encoding="utf-8")
    code, out, err = _run(capsys, "coupons", "import", str(bad), "--product", str(product.id),
                          "--db", url)
    assert (code, err) == (1, "refused: 导入文件有误：1个券码在文件中重复\n")
    good = tmp_path / "good.csv"
    good.write_text("K-1\nK-2\n", encoding="utf-8")
    code, out, _ = _run(capsys, "coupons", "import", str(good), "--product", str(product.id),
                        "--dry-run", "--db", url)
    assert code == 0 and out.startswith("2 codes to import")
    code, out, _ = _run(capsys, "coupons", "import", str(good), "--product", str(product.id),
                        "--db", url)
    assert (code, out) == (0, f"imported 2 codes for product {product.id}\n")
    code, out, _ = _run(capsys, "coupons", "list", "--state", "draft", "--db", url, "--json")
    (newest, _) = json.loads(out)["rows"]
    assert _run(capsys, "coupons", "void", str(newest["id"]), "--db", url)[0] == 0
    assert _run(capsys, "coupons", "void", str(newest["id"]), "--db", url)[2] == (
        "refused: 兑换券已作废\n")


def test_catalogue_fill_and_list(client: Any, sandbox: Any, capsys: Any) -> None:
    url = client.env.cr.database.url
    code, out, _ = _run(capsys, "catalogue", "fill", "--store", "SH001", "--date", "2026-03-02",
                        "--db", url)
    assert code == 0 and "already here" in out
    created = int(out.split(": ", 1)[1].split(" ")[0])
    assert created > 0
    code, out, _ = _run(capsys, "catalogue", "fill", "--store", "SH001", "--date", "2026-03-02",
                        "--db", url)
    assert code == 0 and ": 0 products created" in out
    code, out, _ = _run(capsys, "catalogue", "list", "--uncategorised", "--db", url, "--json")
    assert len(json.loads(out)["products"]) == created


def test_the_installed_command_reads_the_database_of_the_settings(tmp_path: Path) -> None:
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("SORVANE_", "SANDBOX_"))}
    env.update(PYTHONPATH=str(REPO), SORVANE_DATA_DIR=str(tmp_path / "data"),
               SORVANE_DB_URL=f"sqlite:///{tmp_path}/ops.db")
    seeded = subprocess.run([sys.executable, "-m", "host", "seed"], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert seeded.returncode == 0, seeded.stdout + seeded.stderr
    listed = subprocess.run([sys.executable, "-m", "host", "coupons", "list", "--code", "DEMO",
                             "--json"], env=env, cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert listed.returncode == 0, listed.stderr
    assert json.loads(listed.stdout)["total"] == 20
