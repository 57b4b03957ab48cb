"""Trusting WeChat Pay: its platform signature on notifications and answers, and the contents.

WeChat Pay signs "TIMESTAMP\\nNONCE\\nBODY\\n" with its platform key and sends
the `Wechatpay-Timestamp`, `-Nonce`, `-Signature` and `-Serial` headers.  A time
stamp more than five minutes from the host clock is refused, so that a
recorded notification cannot be played back later.
"""

from __future__ import annotations

import json
import logging
import threading
from pathlib import Path
from typing import Any

from cryptography import x509
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from host.addon import settings
from host.addon.services import wechatpay as forms
from host.framework import clock, http

_logger = logging.getLogger(__name__)

MAX_CLOCK_SKEW = 5 * 60  # seconds

_key_lock = threading.Lock()
_key_cache: dict[tuple[str, int], rsa.RSAPublicKey] = {}


class NotificationRefused(Exception):
    """A notification not to act on: `status` and `message` for WeChat Pay, `reason` for us.

    `signed`: WeChat Pay did send it (its signature holds), so the operator must see
    why it was refused; an unsigned one may come from anyone and goes to the server
    log only, where a flood of them fills no table.
    """

    def __init__(self, status: int, message: str, reason: str, signed: bool = False) -> None:
        super().__init__(reason)
        self.status = status
        self.message = message
        self.reason = reason
        self.signed = signed


class SignatureRefused(ValueError):
    """Signature headers that are missing, stale, of another key, or that do not verify."""


def load_public_key(path: str) -> rsa.RSAPublicKey:
    """An RSA public key from a PEM file (a public key or a certificate's key)."""
    data = Path(path).read_bytes()
    if b"CERTIFICATE" in data:
        loaded: Any = x509.load_pem_x509_certificate(data).public_key()
    else:
        loaded = serialization.load_pem_public_key(data)
    if not isinstance(loaded, rsa.RSAPublicKey):
        raise ValueError(f"{path} does not hold an RSA public key")
    return loaded


def platform_public_key() -> rsa.RSAPublicKey:
    """The platform key that the settings name, reloaded when its file changes."""
    path = Path(settings.current.wechatpay_platform_key_path)
    with _key_lock:
        cache_key = (str(path.resolve()), path.stat().st_mtime_ns)
        key = _key_cache.get(cache_key)
        if key is None:
            key = load_public_key(str(path))
            _key_cache.clear()
            _key_cache[cache_key] = key
        return key


def check_signature(headers: Any, body: str) -> None:
    """Raise SignatureRefused unless `body` carries WeChat Pay's fresh, valid signature."""
    values = {name: headers.get(name) for name in forms.PLATFORM_HEADERS}
    missing = [name for name, value in values.items() if not value]
    if missing:
        raise SignatureRefused(f"missing {', '.join(missing)}")
    if values["Wechatpay-Serial"] != settings.current.wechatpay_platform_serial:
        raise SignatureRefused(f"unknown platform serial {values['Wechatpay-Serial'][:64]!r}")
    try:
        stamp = int(values["Wechatpay-Timestamp"])
    except ValueError:
        raise SignatureRefused("the time stamp is not a number") from None
    skew = stamp - clock.timestamp()
    if abs(skew) > MAX_CLOCK_SKEW:
        raise SignatureRefused(f"time stamp {skew:+.0f} s from the host clock")
    try:
        key = platform_public_key()
    except (OSError, ValueError) as exc:
        raise SignatureRefused(f"no platform key ({type(exc).__name__})") from None
    message = forms.platform_message(stamp, values["Wechatpay-Nonce"], body)
    if not forms.verify(key, message, values["Wechatpay-Signature"]):
        raise SignatureRefused("the signature does not verify")


def open_notification(httprequest: Any) -> dict[str, Any]:
    """The decrypted resource of a notification; raises NotificationRefused.

    A refusal must not be answered as success: WeChat Pay then sends the
    notification again, and a key fixed by the operator still takes it in.
    """
    try:
        body = httprequest.get_data(as_text=False).decode("utf-8")
        check_signature(httprequest.headers, body)
    except (SignatureRefused, UnicodeDecodeError) as exc:
        _logger.warning("%s: notification refused: %s", httprequest.path, exc)
        raise NotificationRefused(401, "验签失败", str(exc)) from None
    try:
        found = forms.decrypt_resource(settings.current.apiv3_key, json.loads(body)["resource"])
    except InvalidTag:
        reason = "resource does not decrypt with the API v3 key"
        raise NotificationRefused(400, "解密失败", reason, signed=True) from None
    except (KeyError, TypeError, AttributeError, ValueError) as exc:
        reason = f"unreadable notification ({exc!r:.200})"
        raise NotificationRefused(400, "通知格式有误", reason, signed=True) from None
    if not isinstance(found, dict):
        raise NotificationRefused(400, "通知格式有误", "the resource is not an object", signed=True)
    return found


def payment_mismatch(resource: dict[str, Any], sale_order: Any) -> str:
    """Why a paid notification does not belong to `sale_order` ('' when it does)."""
    current = settings.current
    if resource.get("mchid") != current.wechatpay_mchid:
        return f"mchid {resource.get('mchid')!r} is not ours"
    config = http.request.env["api.config"].sudo().get_wxapi()
    if resource.get("appid") != (config.app_id or ""):
        return f"appid {resource.get('appid')!r} is not ours"
    amount = resource.get("amount")
    total = amount.get("total") if isinstance(amount, dict) else None
    expected = round(sale_order.amount * 100)
    if type(total) is not int or total != expected:
        return f"amount.total {total!r} fen, the order is {expected} fen"
    return ""
