"""Following a paid order up at the auto-order service, without holding its lock.

One follow-up runs in three steps:

1. claim, under the order's lock: the waiting lines with a ticket are taken
   for this follow-up (`lease_until` on the order keeps other polls and hosts
   off them), lines that never got a ticket fail;
2. ask, with no transaction open: each claimed line's ticket, one after the
   other, within `poll_budget` seconds in all, stopping at the first call that
   gets no answer; each answer is read whole and judged before anything is
   written;
3. apply, under the lock again, re-reading the lines: each line still waiting
   takes its one outcome, the order's state is settled, and then, with the
   lock let go, the pick-up notices are sent and the refunds asked.

Every step that changes lines writes the order row too, so that a poll
waiting for the lock on PostgreSQL is made to start again from fresh data.
"""

from __future__ import annotations

import datetime as _dt
import json
import time
from dataclasses import dataclass, field
from typing import Any

from host.addon import settings
from host.addon.helpers.api_log import create_api_log
from host.addon.helpers.outbound import requests
from host.addon.helpers.payments import place_paid_order
from host.addon.helpers.refunds import ask_refund, fail_line
from host.addon.helpers.steps import commit_step, end_reading
from host.addon.helpers.wechat import post_pick_message
from host.addon.services import autoorder as forms
from host.framework import clock

LOG_TITLE = "查询卡券后台下单结果"
LOG_ROLE = "卡券"
FOLLOWED_STATES = ("paid", "pick")
# Local time shown in the pick-up notice.
LOCAL_OFFSET = _dt.timedelta(hours=8)


@dataclass
class Outcome:
    """What one answer says of one line: "success" (codes), "fail", or "wait"."""

    kind: str
    codes: list[str] = field(default_factory=list)
    phone: str = ""
    result: Any = None


WAIT = Outcome("wait")


def _is_code(value: Any) -> bool:
    # Only a number says placed or refused; anything else says nothing (no refund on it).
    return isinstance(value, int) and not isinstance(value, bool)


def read_answer(text: str) -> tuple[Outcome, Any]:
    """Judge one whole answer of the result query; (outcome, what to log).

    An answer that cannot be read (not JSON, no envelope, `data` that is not a
    list of items, an item without its keys) is "wait": the line is asked again
    later.  One dish placed wins over a failed one: the meal exists.
    """
    try:
        answer = json.loads(text)
    except ValueError:
        return WAIT, f"unreadable answer: {text[:200]!r}"
    envelope = answer.get("d") if isinstance(answer, dict) else None
    if not isinstance(envelope, dict) or not _is_code(envelope.get("code")):
        return WAIT, answer
    if envelope["code"] != 0:
        return Outcome("fail", result=answer), answer
    data = envelope.get("data")
    if not data:
        return WAIT, answer
    try:
        items = json.loads(data) if isinstance(data, str) else None
    except ValueError:
        items = None
    if not isinstance(items, list):
        return WAIT, answer
    codes: list[str] = []
    phone = ""
    failed = False
    for item in items:
        if not isinstance(item, dict) or not _is_code(item.get("code")):
            return WAIT, answer
        if item["code"] != 0:
            failed = True
            continue
        if "result" not in item:
            return WAIT, answer
        if not item["result"]:
            continue
        try:
            result = json.loads(item["result"]) if isinstance(item["result"], str) else None
        except ValueError:
            result = None
        if (not isinstance(result, dict) or not result.get("orderNumber")
                or "phone" not in result):
            return WAIT, answer
        codes.append(str(result["orderNumber"]))
        phone = str(result["phone"] or "")
    if codes:
        return Outcome("success", codes, phone), answer
    if failed:
        return Outcome("fail", result=items), answer
    return WAIT, answer


def settled_state(order) -> str:
    """The order's state from its lines: all failed (or none) "fail", placed and none
    waiting "done", otherwise as it is."""
    states = order.line_ids.mapped("detail_state")
    if all(state == "fail" for state in states):
        return "fail"
    if "success" in states and "wait" not in states:
        return "done"
    return order.state


def _leased(order) -> bool:
    return bool(order.lease_until) and order.lease_until > clock.now()


def _needs_follow_up(order) -> bool:
    """A look without any lock: is there anything this poll could do?"""
    if not order:
        return False
    if settled_state(order) != order.state:
        return True
    if order.state not in FOLLOWED_STATES or _leased(order):
        return False
    return any(line.detail_state == "wait" for line in order.line_ids)


@dataclass
class _Claim:
    tickets: dict[int, str] = field(default_factory=dict)
    refund_ids: list[int] = field(default_factory=list)
    lease: Any = None


def _claim(env, order_id: int) -> _Claim:
    order = env["sale.order"].sudo().browse(order_id)
    order.lock_for_update()
    claim = _Claim()
    changed = False
    if order.state in FOLLOWED_STATES and not _leased(order):
        for line in order.line_ids:
            if line.detail_state != "wait":
                continue
            if not line.uuid:
                refund = fail_line(line)
                changed = True
                if refund is not None and refund.state == "draft":
                    claim.refund_ids.append(refund.id)
            else:
                claim.tickets[line.id] = line.uuid
    values: dict[str, Any] = {}
    if claim.tickets:
        claim.lease = clock.now().replace(microsecond=0) + _dt.timedelta(seconds=_lease_seconds())
        values["lease_until"] = claim.lease
    state = settled_state(order)
    if state != order.state:
        values["state"] = state
    if values or changed:
        order.write(values or {"lease_until": order.lease_until})
    return claim


def _lease_seconds() -> float:
    current = settings.current
    return current.poll_budget + current.connect_timeout + 30


def _ask(env, tickets: dict[int, str], deadline: float) -> dict[int, Outcome]:
    """Ask for each ticket in turn, within the budget; stop at the first silence."""
    current = settings.current
    outcomes: dict[int, Outcome] = {}
    for line_id, uuid in tickets.items():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        try:
            response = requests.post(
                current.auto_order_url + forms.GET_DONE_ORDER, json={"uuid": uuid},
                timeout=(min(current.connect_timeout, remaining),
                         min(current.read_timeout, remaining)))
        except requests.exceptions.RequestException as exc:
            create_api_log(log_title=LOG_TITLE, log_role=LOG_ROLE, log=exc, env=env)
            break
        outcome, logged = read_answer(response.text)
        create_api_log(log_title=LOG_TITLE, log_role=LOG_ROLE, log=logged, env=env)
        outcomes[line_id] = outcome
    return outcomes


@dataclass
class _Applied:
    notices: list[dict[str, str]] = field(default_factory=list)
    refund_ids: list[int] = field(default_factory=list)


def _apply(env, order_id: int, claim: _Claim, outcomes: dict[int, Outcome]) -> _Applied:
    order = env["sale.order"].sudo().browse(order_id)
    order.lock_for_update()
    applied = _Applied()
    pick_type = "外带" if order.type == "1" else "堂食"
    shown_date = (order.create_date + LOCAL_OFFSET).strftime("%Y-%m-%d %H:%M:%S")
    for line_id, outcome in outcomes.items():
        line = env["sale.order.line"].sudo().browse(line_id)
        if line.detail_state != "wait" or order.state not in FOLLOWED_STATES:
            continue
        if outcome.kind == "success":
            line.write({
                "phone": outcome.phone,
                "pick_code": outcome.codes[-1],
                "detail_state": "success",
            })
            order.state = "pick"
            applied.notices.append({
                "openid": order.tamo_user_id.openid or "",
                "store_name": order.store_name or "",
                "out_trade_no": order.name,
                "pick_code": str(outcome.codes),
                "pick_type": pick_type,
                "create_date": shown_date,
                "phone": outcome.phone[-4:],
            })
        elif outcome.kind == "fail":
            refund = fail_line(line)
            line.result = outcome.result
            if refund is not None and refund.state == "draft":
                applied.refund_ids.append(refund.id)
    values: dict[str, Any] = {}
    # Let go of the claim, unless it ran out and another poll holds the order now.
    values["lease_until"] = False if order.lease_until == claim.lease else order.lease_until
    state = settled_state(order)
    if state != order.state:
        values["state"] = state
    order.write(values)
    return applied


def follow_up(order) -> None:
    """Ask for the order's waiting lines and settle it; see the module's docstring.

    Commits what it learns as it goes: call it before reading what to answer.
    """
    env = order.env
    order = order.sudo()
    if order and order.state == "draft" and order.is_paid:
        # Paid, and recorded by the notification, which places nothing: place it now.
        commit_step(env, lambda: place_paid_order(order))
        order.invalidate_recordset()
    if not _needs_follow_up(order):
        return
    order_id = order.id
    deadline = time.monotonic() + settings.current.poll_budget
    claim = commit_step(env, lambda: _claim(env, order_id))
    outcomes = _ask(env, claim.tickets, deadline) if claim.tickets else {}
    applied = _Applied()
    if claim.tickets:
        applied = commit_step(env, lambda: _apply(env, order_id, claim, outcomes))
    end_reading(env)
    for notice in applied.notices:
        post_pick_message(**notice)
        # What sending wrote (a fresh access token) is committed before the next call.
        end_reading(env)
    # Refunds left unasked (WeChat Pay silent, or the budget spent) are on record:
    # reconciliation asks for them once their lease has run out.
    for refund_id in claim.refund_ids + applied.refund_ids:
        if time.monotonic() > deadline or not ask_refund(env, refund_id):
            break
