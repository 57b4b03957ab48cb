"""Orders: the filtered list with totals, and one order whole."""

from __future__ import annotations

from typing import Any

from host.addon.backoffice import pages
from host.addon.helpers.api_log import known_secrets
from host.addon.helpers.redaction import scrub_text
from host.addon.operations.common import OperationRefused, Page
from host.addon.operations.orders import ORDER_STATES, OrderFilter, order_detail, search_orders
from host.framework import http

FILTER_FIELDS = ("state", "date_from", "date_to", "store", "phone_last4", "number")


def order_filter(params: dict[str, Any]) -> OrderFilter:
    return OrderFilter(state=str(params.get("state") or "") or None,
                       date_from=pages.form_day(params.get("date_from")),
                       date_to=pages.form_day(params.get("date_to")),
                       store=params.get("store") or None,
                       phone_last4=params.get("phone_last4") or None,
                       number=params.get("number") or None)


class BackofficeOrders(http.Controller):
    @pages.page(pages.BASE + "/orders")
    def orders(self, **params: Any) -> Any:
        asked = {name: str(params.get(name) or "") for name in FILTER_FIELDS}
        error = ""
        try:
            found = search_orders(http.request.env, order_filter(params), params.get("page", 1))
        except OperationRefused as refused:
            error = refused.message
            found = Page([], 0, 1, 1)
        return pages.render("orders.html", found=found, asked=asked, states=ORDER_STATES,
                            filter_error=error)

    @pages.page(pages.BASE + "/orders/<int:order_id>")
    def order(self, order_id: int, **params: Any) -> Any:
        try:
            detail = order_detail(http.request.env, order_id)
        except OperationRefused as refused:
            return pages.refusal(404, refused.message)
        # Stored masked; masked again with today's secrets, as the API log page does.
        secrets = known_secrets(http.request.env)
        for entry in detail.logs:
            entry.log = scrub_text(entry.log, secrets)
        return pages.render("order.html", detail=detail)
