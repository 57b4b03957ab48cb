"""Coupons: the list by state and owner, voiding, and the import of a CSV file.

The import is two steps: the file is sent for a preview (nothing written), the
preview page carries the file back in a hidden field, and confirming imports
it all or nothing (the preview is made again then, under the import's lock).
"""

from __future__ import annotations

import base64
import binascii
from typing import Any

from host.addon.backoffice import pages
from host.addon.operations.catalogue import list_products
from host.addon.operations.common import OperationRefused, Page
from host.addon.operations.coupon_import import apply_import, preview_import, problems
from host.addon.operations.coupons import COUPON_STATES, list_coupons, void_coupon
from host.framework import http

LIST_PATH = pages.BASE + "/coupons"
IMPORT_PATH = LIST_PATH + "/import"
FILTER_FIELDS = ("state", "owner", "product_id", "code")


def _product_id(value: Any) -> int | None:
    text = str(value or "").strip()
    return int(text) if text.isascii() and text.isdigit() else None


def _import_page(status: int = 200, **context: Any) -> http.Response:
    context.setdefault("preview", None)
    context.setdefault("import_error", "")
    context.setdefault("chosen", None)
    context.setdefault("encoded", "")
    context.setdefault("problems", "")
    return pages.render("coupon_import.html", status=status,
                        products=list_products(http.request.env), **context)


class BackofficeCoupons(http.Controller):
    @pages.page(LIST_PATH)
    def coupons(self, **params: Any) -> Any:
        asked = {name: str(params.get(name) or "") for name in FILTER_FIELDS}
        error = ""
        try:
            found = list_coupons(http.request.env, asked["state"] or None,
                                 asked["owner"] or None, _product_id(asked["product_id"]),
                                 asked["code"] or None, params.get("page", 1))
        except OperationRefused as refused:
            error = refused.message
            found = Page([], 0, 1, 1)
        return pages.render("coupons.html", found=found, asked=asked, states=COUPON_STATES,
                            filter_error=error)

    @pages.page(LIST_PATH + "/<int:coupon_id>/void", methods=("POST",))
    def void(self, coupon_id: int, **params: Any) -> Any:
        try:
            row = void_coupon(http.request.env, coupon_id)
        except OperationRefused as refused:
            return pages.redirect(LIST_PATH, error=refused.message)
        return pages.redirect(LIST_PATH, notice=f"兑换券 {row.code} 已作废")

    @pages.page(IMPORT_PATH)
    def import_form(self, **params: Any) -> Any:
        return _import_page(chosen=_product_id(params.get("product_id")))

    @pages.page(IMPORT_PATH + "/preview", methods=("POST",))
    def import_preview(self, **params: Any) -> Any:
        chosen = _product_id(params.get("product_id"))
        upload = http.request.httprequest.files.get("file")
        data = upload.read() if upload is not None else b""
        if chosen is None:
            return _import_page(400, import_error="请选择商品", chosen=chosen)
        try:
            preview = preview_import(http.request.env, chosen, data)
        except OperationRefused as refused:
            return _import_page(400, import_error=refused.message, chosen=chosen)
        return _import_page(preview=preview, chosen=chosen, problems=problems(preview),
                            encoded=base64.b64encode(data).decode("ascii"))

    @pages.page(IMPORT_PATH + "/apply", methods=("POST",))
    def import_apply(self, **params: Any) -> Any:
        chosen = _product_id(params.get("product_id"))
        try:
            data = base64.b64decode(str(params.get("data") or ""), validate=True)
        except (binascii.Error, ValueError):
            data = b""
        try:
            if chosen is None:
                raise OperationRefused("请选择商品")
            result = apply_import(http.request.env, chosen, data)
        except OperationRefused as refused:
            return _import_page(400, import_error=refused.message, chosen=chosen)
        return pages.redirect(f"{LIST_PATH}?product_id={result.product_id}",
                              notice=f"已导入 {result.count} 张兑换券")
