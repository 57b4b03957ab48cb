"""Switches, journal and remembered records of the sandbox, shared by its threads."""

from __future__ import annotations

import copy
import threading
from typing import Any

SERVICES = ("middleware", "autoorder", "wechat", "wechatpay", "map", "images")
FAULTS = (None, "http500", "not_json", "no_envelope", "drop")
RESULT_MODES = ("success", "fail", "empty", "wait", "error", "double")
JOURNAL_LIMIT = 5000
REFUND_STATUSES = ("SUCCESS", "CLOSED", "ABNORMAL")
BOOLEAN_SWITCHES = (
    "wechat_open_platform",
    "drop_notifications",
    "wechatpay_require_headers",
    "wechatpay_check_time",
    "notify_retries",
)


def default_switches(refund_notify: str = "auto") -> dict[str, Any]:
    switches: dict[str, Any] = {
        # Middleware: answer code -2 for the next N calls (true: the next one only,
        # "always": every call).
        "expire_token": 0,
        # Auto-order results: one mode, or {uuid: mode, "*": mode}.
        "autoorder_result": "success",
        # Code of the order-details answer (0 accepts).
        "autoorder_detail_code": 0,
        # Geocoder refusal: a status other than 0 with this message.
        "map_status": 0,
        "map_message": "",
        "refund_notify": refund_notify,
        # WeChat Pay's notifications (payments and refunds) are lost on the way.
        "drop_notifications": False,
        # Canned answers by full path: {"status", "json" | "body", "times"}.
        "replies": {},
        # Seconds added to the time stamp of WeChat Pay's signatures (a stale notification).
        "signature_time_offset": 0,
        # WeChat Pay refuses requests without `Accept: application/json` and a User-Agent.
        "wechatpay_require_headers": True,
        # WeChat Pay refuses a merchant signature more than 5 minutes off its clock.
        "wechatpay_check_time": True,
        # How an accepted refund ends: "SUCCESS", "CLOSED" or "ABNORMAL".
        "refund_status": "SUCCESS",
        # The merchant's balance in fen (null: enough for any refund); a refund beyond
        # it answers 403 NOT_ENOUGH.
        "merchant_balance": None,
        # The next N WeChat Pay calls answer 429 FREQUENCY_LIMITED ("always": every call).
        "wechatpay_rate_limited": 0,
        # Notifications not acknowledged with 200/204 (or unanswered) are sent again.
        "notify_retries": True,
        # The official account is bound to an open platform: the user-info scope names
        # the union id.
        "wechat_open_platform": True,
        # Calls of /cgi-bin/token a day before 45009.
        "wechat_token_quota": 2000,
        # Openids that do not follow the account: template messages answer 43004.
        "wechat_not_following": [],
    }
    for service in SERVICES:
        switches[f"{service}_fault"] = None
        switches[f"{service}_fault_times"] = None
        switches[f"{service}_delay"] = 0
    return switches


class SwitchError(ValueError):
    pass


def _check(name: str, value: Any, refund_modes: tuple[str, ...]) -> None:
    if name.endswith("_fault"):
        if value not in FAULTS:
            raise SwitchError(f"{name} must be one of {FAULTS}")
    elif name.endswith("_fault_times"):
        if value is not None and (not isinstance(value, int) or value < 0):
            raise SwitchError(f"{name} must be null or a count")
    elif name.endswith("_delay"):
        if not isinstance(value, int | float) or isinstance(value, bool) or value < 0:
            raise SwitchError(f"{name} must be a number of seconds")
    elif name == "expire_token":
        if value != "always" and (not isinstance(value, int) or value < 0):
            raise SwitchError('expire_token must be a count, true (once) or "always"')
    elif name == "autoorder_result":
        modes = value.values() if isinstance(value, dict) else [value]
        if any(mode not in RESULT_MODES for mode in modes):
            raise SwitchError(f"autoorder_result modes are {RESULT_MODES}")
    elif name in ("autoorder_detail_code", "map_status"):
        if not isinstance(value, int) or isinstance(value, bool):
            raise SwitchError(f"{name} must be an integer")
    elif name == "map_message":
        if not isinstance(value, str):
            raise SwitchError("map_message must be text")
    elif name == "refund_notify":
        if value not in refund_modes:
            raise SwitchError(f"refund_notify must be one of {refund_modes}")
    elif name == "signature_time_offset":
        if not isinstance(value, int) or isinstance(value, bool):
            raise SwitchError("signature_time_offset must be a whole number of seconds")
    elif name in BOOLEAN_SWITCHES:
        if not isinstance(value, bool):
            raise SwitchError(f"{name} must be true or false")
    elif name == "refund_status":
        if value not in REFUND_STATUSES:
            raise SwitchError(f"refund_status must be one of {REFUND_STATUSES}")
    elif name == "merchant_balance":
        if value is not None and (not isinstance(value, int) or isinstance(value, bool)):
            raise SwitchError("merchant_balance must be null or a whole number of fen")
    elif name == "wechatpay_rate_limited":
        if value != "always" and (
            not isinstance(value, int) or isinstance(value, bool) or value < 0
        ):
            raise SwitchError('wechatpay_rate_limited must be a count or "always"')
    elif name == "wechat_token_quota":
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise SwitchError("wechat_token_quota must be a count")
    elif name == "wechat_not_following":
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise SwitchError("wechat_not_following must be a list of openids")
    elif name == "replies":
        if not isinstance(value, dict) or not all(isinstance(v, dict) for v in value.values()):
            raise SwitchError("replies must map paths to reply objects")


class SandboxState:
    """Everything that a reset clears.  One lock guards it all."""

    def __init__(self, refund_notify: str = "auto") -> None:
        self._lock = threading.RLock()
        self._refund_notify = refund_notify
        # Counts the resets, so that a call still waiting from before one can tell (and
        # notifications being sent again stop).
        self.generation = 0
        self.reset()

    @property
    def lock(self) -> threading.RLock:
        return self._lock

    def reset(self) -> None:
        with self._lock:
            self.generation += 1
            self.switches = default_switches(self._refund_notify)
            self.journal: list[dict[str, Any]] = []
            self.counters: dict[str, int] = {}
            # Auto-order: uuid -> {"body", "details", "seq"}.
            self.auto_orders: dict[str, dict[str, Any]] = {}
            # WeChat Pay: out_trade_no -> order; prepay_id -> out_trade_no.
            self.pay_orders: dict[str, dict[str, Any]] = {}
            self.prepay_ids: dict[str, str] = {}
            # out_refund_no -> refund.
            self.refunds: dict[str, dict[str, Any]] = {}
            # WeChat OAuth codes already exchanged; codes issued: code -> (time, scope).
            self.used_codes: set[str] = set()
            self.oauth_codes: dict[str, tuple[float, str]] = {}
            # WeChat access tokens: /cgi-bin/token calls per day, the current token,
            # replaced ones -> when they end, the current stable token.
            self.token_calls: dict[int, int] = {}
            self.current_token: str | None = None
            self.replaced_tokens: dict[str, float] = {}
            self.stable_token: str | None = None

    # --- switches -----------------------------------------------------------

    def set_switches(self, values: dict[str, Any]) -> dict[str, Any]:
        with self._lock:
            unknown = set(values) - set(self.switches)
            if unknown:
                raise SwitchError(f"unknown switches: {sorted(unknown)}")
            normalised = {}
            for name, value in values.items():
                if name == "expire_token" and isinstance(value, bool):
                    value = int(value)
                _check(name, value, ("auto", "manual"))
                normalised[name] = value
            self.switches.update(normalised)
            return self.snapshot()

    def snapshot(self) -> dict[str, Any]:
        with self._lock:
            return copy.deepcopy(self.switches)

    def take_fault(self, service: str) -> str | None:
        """The fault for this call of `service`, counting down a limited one."""
        with self._lock:
            fault = self.switches[f"{service}_fault"]
            times = self.switches[f"{service}_fault_times"]
            if fault is None:
                return None
            if times is None:
                return fault
            if times <= 0:
                self.switches[f"{service}_fault"] = None
                return None
            self.switches[f"{service}_fault_times"] = times - 1
            if times == 1:
                self.switches[f"{service}_fault"] = None
            return fault

    def take_expired_token(self) -> bool:
        with self._lock:
            remaining = self.switches["expire_token"]
            if remaining == "always":
                return True
            if remaining > 0:
                self.switches["expire_token"] = remaining - 1
                return True
            return False

    def take_rate_limit(self) -> bool:
        """Whether this WeChat Pay call is over the rate, counting down a limited run."""
        with self._lock:
            remaining = self.switches["wechatpay_rate_limited"]
            if remaining == "always":
                return True
            if remaining > 0:
                self.switches["wechatpay_rate_limited"] = remaining - 1
                return True
            return False

    def take_reply(self, path: str) -> dict[str, Any] | None:
        with self._lock:
            reply = self.switches["replies"].get(path)
            if reply is None:
                return None
            times = reply.get("times")
            if times is not None:
                if times <= 1:
                    del self.switches["replies"][path]
                else:
                    reply["times"] = times - 1
            return reply

    def get(self, name: str) -> Any:
        with self._lock:
            return self.switches[name]

    # --- journal and counters ----------------------------------------------

    def record(self, entry: dict[str, Any]) -> dict[str, Any]:
        with self._lock:
            entry["seq"] = self.next("journal")
            self.journal.append(entry)
            del self.journal[:-JOURNAL_LIMIT]
            return entry

    def entries(self, service: str | None = None, path: str | None = None) -> list[dict[str, Any]]:
        with self._lock:
            return [
                copy.deepcopy(e)
                for e in self.journal
                if (service is None or e.get("service") == service)
                and (path is None or path in e.get("path", ""))
            ]

    def drain(self) -> list[dict[str, Any]]:
        with self._lock:
            entries, self.journal = self.journal, []
            return entries

    def next(self, counter: str) -> int:
        with self._lock:
            value = self.counters.get(counter, 0) + 1
            self.counters[counter] = value
            return value
