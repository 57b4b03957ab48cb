"""Refunds by the operator: of an order or some of its lines, the list, and a retry."""

from __future__ import annotations

from typing import Any

from host.addon.backoffice import pages
from host.addon.operations.common import OperationRefused, Page
from host.addon.operations.refunds import (
    REFUND_STATE_NAMES,
    list_refunds,
    refund_order,
    retry_refund,
)
from host.framework import http


def _order_path(order_id: int) -> str:
    return f"{pages.BASE}/orders/{order_id}"


def _outcome_notice(outcome: Any) -> str:
    states = "、".join(pages.state_name(row.state, "refund") for row in outcome.refunds)
    return f"已申请退款 {pages.yuan(outcome.fen)} 元（{states}）"


class BackofficeRefunds(http.Controller):
    @pages.page(pages.BASE + "/refunds")
    def refunds(self, **params: Any) -> Any:
        state = str(params.get("state") or "")
        order = str(params.get("order") or "")
        error = ""
        try:
            found = list_refunds(http.request.env, state or None, order or None,
                                 params.get("page", 1))
        except OperationRefused as refused:
            error = refused.message
            found = Page([], 0, 1, 1)
        return pages.render("refunds.html", found=found, states=REFUND_STATE_NAMES,
                            asked={"state": state, "order": order}, filter_error=error)

    @pages.page(pages.BASE + "/orders/<int:order_id>/refund", methods=("POST",))
    def refund(self, order_id: int, **params: Any) -> Any:
        # "order": all that is left; "lines": the lines ticked, each its own price.
        whole = params.get("scope") == "order"
        line_ids = None if whole else pages.form_list("line_ids")
        try:
            outcome = refund_order(http.request.env, order_id, str(params.get("reason") or ""),
                                   line_ids)
        except OperationRefused as refused:
            return pages.redirect(_order_path(order_id), error=refused.message)
        return pages.redirect(_order_path(order_id), notice=_outcome_notice(outcome))

    @pages.page(pages.BASE + "/refunds/<int:refund_id>/retry", methods=("POST",))
    def retry(self, refund_id: int, **params: Any) -> Any:
        back = pages.safe_next(params.get("back"))
        try:
            outcome = retry_refund(http.request.env, refund_id)
        except OperationRefused as refused:
            return pages.redirect(back, error=refused.message)
        return pages.redirect(_order_path(outcome.order_id),
                              notice=f"已重新申请退款（{_outcome_notice(outcome)}）")
