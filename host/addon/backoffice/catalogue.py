"""Catalogue: categories and products (the ones no menu shows flagged), and the menu fill."""

from __future__ import annotations

from typing import Any

from host.addon.backoffice import pages
from host.addon.operations.catalogue import fill_menu, list_categories, list_products
from host.addon.operations.common import OperationRefused, today_shanghai
from host.framework import http

CATALOGUE_PATH = pages.BASE + "/catalogue"


def _fill_notice(result: Any) -> str:
    parts = [f"门店 {result.store_code} {result.date}：新增 {len(result.created)} 个商品",
             f"已有 {result.existing} 个"]
    if result.skipped:
        parts.append(f"跳过 {result.skipped} 个无编号的菜品")
    if result.price_changed:
        changed = "、".join(f"{link_id}（{pages.yuan(was)} → {pages.yuan(now)}）"
                           for _id, link_id, was, now in result.price_changed[:10])
        parts.append(f"价格与菜单不同：{changed}")
    return "，".join(parts)


class BackofficeCatalogue(http.Controller):
    @pages.page(CATALOGUE_PATH)
    def catalogue(self, **params: Any) -> Any:
        env = http.request.env
        only_flagged = params.get("uncategorised") == "1"
        return pages.render("catalogue.html", categories=list_categories(env),
                            products=list_products(env, uncategorised_only=only_flagged),
                            only_flagged=only_flagged, today=today_shanghai().isoformat())

    @pages.page(CATALOGUE_PATH + "/fill", methods=("POST",))
    def fill(self, **params: Any) -> Any:
        try:
            result = fill_menu(http.request.env, str(params.get("store_code") or ""),
                               str(params.get("date") or ""))
        except OperationRefused as refused:
            return pages.redirect(CATALOGUE_PATH, error=refused.message)
        return pages.redirect(CATALOGUE_PATH, notice=_fill_notice(result))
