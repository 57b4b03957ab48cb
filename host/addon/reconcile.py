"""Reconciliation with WeChat Pay: what its notifications should have told us.

One pass (`python -m host reconcile`, and every `reconcile_interval` seconds
inside `python -m host run`):

- payments recorded by their notification and not yet placed (the notification
  answers WeChat Pay first): the order is placed at the auto-order service;
- payments started and still unconfirmed `reconcile_after` seconds after the
  order was made (within a day): WeChat Pay is asked by merchant order number,
  and a paid answer is applied exactly as its notification would be;
- refunds WeChat Pay took and has not reported on for as long: asked for, and
  settled from the answer;
- refunds it never took ("draft"), refused or reported ABNORMAL/CLOSED: asked
  again under the same refund number, at most once per `reconcile_after`.

Safe on many hosts at once: each order or refund is claimed under its lock
(`lease_until`) before WeChat Pay is asked, and WeChat Pay is asked with no
lock held, so two passes never do the same thing twice.
"""

from __future__ import annotations

import datetime as _dt
import logging
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.payments import apply_payment, place_paid_order
from host.addon.helpers.refunds import ask_refund, lease_span, settle_refund
from host.addon.helpers.steps import commit_step, end_reading
from host.addon.helpers.wechatpay import query_payment, query_refund
from host.addon.helpers.wechatpay_verify import payment_mismatch
from host.addon.models.refund import RETRIED_STATES
from host.framework import clock, http
from host.framework.environment import Environment

_logger = logging.getLogger(__name__)
# Payments are looked for at most this long after their order was made.
PAYMENT_HORIZON = _dt.timedelta(days=1)
BATCH = 200


@dataclass
class Report:
    """What one pass did, by kind."""

    payments_asked: int = 0
    payments_applied: int = 0
    orders_placed: int = 0
    refunds_asked: int = 0
    refunds_settled: int = 0
    refunds_retried: int = 0
    errors: list[str] = field(default_factory=list)

    def did_anything(self) -> bool:
        return bool(self.payments_asked or self.refunds_asked or self.refunds_retried
                    or self.orders_placed or self.errors)

    def summary(self) -> str:
        return (f"payments asked {self.payments_asked}, applied {self.payments_applied}, "
                f"placed {self.orders_placed}; "
                f"refunds asked {self.refunds_asked}, settled {self.refunds_settled}, "
                f"retried {self.refunds_retried}; errors {len(self.errors)}")


def _claim(record, still_due: Callable[[Any], bool]) -> Any:
    """Hold `record` for this pass when no one else does and it is still due; the lease."""
    record.lock_for_update()
    now = clock.now().replace(microsecond=0)
    if (record.lease_until and record.lease_until > now) or not still_due(record):
        return None
    lease = now + lease_span()
    record.write({"lease_until": lease})
    return lease


def _release(record, lease: Any) -> None:
    if record.lease_until == lease:
        record.write({"lease_until": False})


# --- payments ---------------------------------------------------------------------


def _since() -> _dt.datetime:
    return clock.now() - _dt.timedelta(seconds=settings.current.reconcile_after)


def _unconfirmed(order) -> bool:
    rested = not order.pay_checked or order.pay_checked <= _since()
    return not order.is_paid and order.state in ("draft", "cancel") and rested


def _paid_unplaced(env: Environment, report: Report) -> None:
    orders = env["sale.order"].sudo().search(
        [("state", "=", "draft"), ("is_paid", "=", True)], limit=BATCH)
    for order_id in orders.ids:
        order = env["sale.order"].sudo().browse(order_id)
        if commit_step(env, lambda order=order: place_paid_order(order)):
            report.orders_placed += 1


def _claim_and_ask(env: Environment, model: str, record_id: int,
                   still_due: Callable[[Any], bool],
                   query: Callable[..., dict]) -> tuple[Any, dict] | None:
    """Claim the record in a step of its own, then ask WeChat Pay about it by its name with
    no transaction open; None when another pass holds it or it is no longer due."""
    record = env[model].sudo().browse(record_id)
    lease = commit_step(env, lambda: _claim(record, still_due))
    if lease is None:
        return None
    name = env[model].sudo().browse(record_id).name
    end_reading(env)
    return lease, query(name, env=env)


def _payments(env: Environment, report: Report) -> None:
    orders = env["sale.order"].sudo().search([
        ("prepay_id", "!=", False),
        ("is_paid", "=", False),
        ("state", "in", ["draft", "cancel"]),
        ("create_date", "<=", _since()),
        ("create_date", ">=", clock.now() - PAYMENT_HORIZON),
        "|", ("pay_checked", "=", False), ("pay_checked", "<=", _since()),
    ], limit=BATCH)
    for order_id in orders.ids:
        asked = _claim_and_ask(env, "sale.order", order_id, _unconfirmed, query_payment)
        if asked is None:
            continue
        lease, answer = asked
        report.payments_asked += 1

        def settle(order_id: int = order_id, answer: dict = answer, lease: Any = lease) -> bool:
            order = env["sale.order"].sudo().browse(order_id)
            order.lock_for_update()
            _release(order, lease)
            order.write({"pay_checked": clock.now()})
            if answer.get("trade_state") != "SUCCESS":
                return False
            # As with the notification: another merchant's, app's or amount's payment is
            # kept for the operator and not applied.
            mismatch = payment_mismatch(answer, order)
            if mismatch:
                create_api_log(log_title="微信支付查询与订单不符", log_role="微信",
                               log={"order": order.name, "problem": mismatch}, env=env)
                return False
            total = (answer.get("amount") or {}).get("total")
            return apply_payment(order, answer.get("transaction_id"), total)

        if commit_step(env, settle):
            report.payments_applied += 1


# --- refunds ----------------------------------------------------------------------


# Refunds the page asked for are only ever asked about (their answer may not have been
# kept); those the host opened itself, and the page's that WeChat Pay refused for a
# reason that passes, are asked again until WeChat Pay takes them (`auto_retry`).
IN_FLIGHT = ["|", ("state", "=", "processing"), "&", ("state", "=", "draft"),
             ("auto_retry", "=", False)]
TO_RETRY = [("state", "in", list(RETRIED_STATES)), ("auto_retry", "=", True)]


def _rested(refund) -> bool:
    """Not asked about since `reconcile_after` (another pass may just have)."""
    return not refund.last_try or refund.last_try <= _since()


def _in_flight(refund) -> bool:
    in_flight = refund.state == "processing" or (refund.state == "draft" and not refund.auto_retry)
    return in_flight and _rested(refund)


def _retried(refund) -> bool:
    return refund.state in RETRIED_STATES and refund.auto_retry and _rested(refund)


def _due(env: Environment, domain: list) -> list[int]:
    refunds = env["sale.refund.order"].sudo().search(
        domain + ["|", ("last_try", "=", False), ("last_try", "<=", _since())], limit=BATCH,
    )
    return refunds.ids


def _refunds_in_flight(env: Environment, report: Report) -> None:
    for refund_id in _due(env, IN_FLIGHT):
        asked = _claim_and_ask(env, "sale.refund.order", refund_id, _in_flight, query_refund)
        if asked is None:
            continue
        lease, answer = asked
        report.refunds_asked += 1

        def settle(refund_id: int = refund_id, answer: dict = answer, lease: Any = lease) -> bool:
            refund = env["sale.refund.order"].sudo().browse(refund_id)
            refund.lock_for_update()
            _release(refund, lease)
            status = answer.get("status")
            if status == "NOT_FOUND":
                # WeChat Pay never took it: ask for it again (one the host opened).
                state = "draft" if refund.auto_retry else "refused"
                refund.write({"state": state, "remark": "微信支付查无此退款",
                              "last_try": clock.now()})
                return False
            refund.write({"last_try": clock.now()})
            settle_refund(refund, status)
            return refund.state in ("done", "abnormal")

        if commit_step(env, settle):
            report.refunds_settled += 1


def _refunds_to_retry(env: Environment, report: Report) -> None:
    for refund_id in _due(env, TO_RETRY):
        refund = env["sale.refund.order"].sudo().browse(refund_id)
        if commit_step(env, lambda refund=refund: _claim(refund, _retried)) is None:
            continue
        answered = ask_refund(env, refund_id)
        report.refunds_retried += 1
        if not answered:
            break  # WeChat Pay is not answering: the rest wait for the next pass


# --- the pass ---------------------------------------------------------------------


def reconcile(database: Any) -> Report:
    """One reconciliation pass on `database`; what it did."""
    report = Report()
    # As in a request, the API log entries are written as each transaction ends.
    with database.cursor() as cr:
        env = Environment(cr)
        with http.job_request(env):
            for part in (_paid_unplaced, _payments, _refunds_in_flight, _refunds_to_retry):
                try:
                    part(env, report)
                except Exception as exc:  # one failing part must not stop the others
                    cr.rollback()
                    env.invalidate_all()
                    _logger.exception("reconciliation: %s failed", part.__name__)
                    report.errors.append(f"{part.__name__}: {type(exc).__name__}")
    return report


class Reconciler:
    """A background thread running a pass every `interval` seconds until stopped."""

    def __init__(self, database: Any, interval: float) -> None:
        self.database = database
        self.interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="reconcile", daemon=True)

    def start(self) -> Reconciler:
        self._thread.start()
        return self

    def stop(self, timeout: float = 10.0) -> None:
        self._stop.set()
        self._thread.join(timeout=timeout)

    def _run(self) -> None:
        while not self._stop.wait(self.interval):
            try:
                report = reconcile(self.database)
            except Exception:
                _logger.exception("reconciliation pass failed")
                continue
            # A pass that found nothing to do stays out of the operator's log.
            level = logging.INFO if report.did_anything() else logging.DEBUG
            _logger.log(level, "reconciliation: %s", report.summary())
