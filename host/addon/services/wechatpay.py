"""WeChat Pay API v3 forms: request signatures, order and refund bodies, notifications.

A merchant request is signed over "METHOD\\nURL_PATH\\nTIMESTAMP\\nNONCE\\nBODY\\n"
with the merchant's RSA key (PKCS#1 v1.5, SHA-256); the signature travels in
the `Authorization` header.  Notifications carry their resource encrypted with
AES-256-GCM under the API v3 key.
"""

from __future__ import annotations

import base64
import json
import os
import re
import secrets
import string
import threading
from pathlib import Path
from typing import Any

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

JSAPI_PATH = "/v3/pay/transactions/jsapi"
REFUND_PATH = "/v3/refund/domestic/refunds"
# Queries: the payment by merchant order number (`?mchid=` follows), a refund by its number.
PAYMENT_QUERY_PATH = "/v3/pay/transactions/out-trade-no/"
REFUND_QUERY_PATH = "/v3/refund/domestic/refunds/"
# Closing an unpaid order: PAYMENT_QUERY_PATH + out_trade_no + CLOSE_SUFFIX.
CLOSE_SUFFIX = "/close"
AUTH_SCHEME = "WECHATPAY2-SHA256-RSA2048"
# This client's version, in the User-Agent of its requests.
CLIENT_VERSION = "16.0.0.9"
ALGORITHM = "AEAD_AES_256_GCM"
_NONCE_ALPHABET = string.ascii_uppercase + string.digits


class SignatureError(ValueError):
    """An Authorization header that cannot be read or does not verify."""


def nonce_str(length: int = 32) -> str:
    return "".join(secrets.choice(_NONCE_ALPHABET) for _ in range(length))


# --- keys -------------------------------------------------------------------


def load_or_create_private_key(path: str | os.PathLike[str]) -> rsa.RSAPrivateKey:
    """Load the merchant's PEM key, creating a 2048-bit one (mode 0600) when missing.

    Two processes may start at once (host and sandbox): the key is written to a
    private temporary file and linked into place, so the first one wins and the
    other loads the winner's key.
    """
    target = Path(path)
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
        temp = target.with_name(f".{target.name}.{os.getpid()}.{secrets.token_hex(4)}")
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            with os.fdopen(fd, "wb") as handle:
                handle.write(pem)
            try:
                os.link(temp, target)
            except FileExistsError:
                pass
        finally:
            temp.unlink(missing_ok=True)
    loaded = serialization.load_pem_private_key(target.read_bytes(), password=None)
    if not isinstance(loaded, rsa.RSAPrivateKey):
        raise ValueError(f"{target} does not hold an RSA private key")
    return loaded


class KeyFile:
    """The merchant's key, read from its file once and again after the file changes
    (created when missing); safe to share between threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._loaded: tuple[tuple[str, int], rsa.RSAPrivateKey] | None = None

    def private_key(self, path: str | os.PathLike[str], create: bool = True) -> rsa.RSAPrivateKey:
        target = Path(path)
        with self._lock:
            if not target.exists():
                if not create:
                    raise FileNotFoundError(f"no merchant key file at {target}")
                load_or_create_private_key(target)
            stamp = (str(target.resolve()), target.stat().st_mtime_ns)
            if self._loaded is None or self._loaded[0] != stamp:
                self._loaded = (stamp, load_or_create_private_key(target))
            return self._loaded[1]


# --- signatures -------------------------------------------------------------


def signing_message(method: str, url_path: str, timestamp: str | int, nonce: str, body: str) -> str:
    """The signed text; `url_path` includes the query string, `body` is "" for GET."""
    return f"{method.upper()}\n{url_path}\n{timestamp}\n{nonce}\n{body}\n"


def sign(private_key: rsa.RSAPrivateKey, message: str) -> str:
    raw = private_key.sign(message.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
    return base64.b64encode(raw).decode("ascii")


def verify(public_key: rsa.RSAPublicKey, message: str, signature: str) -> bool:
    try:
        raw = base64.b64decode(signature, validate=True)
        public_key.verify(raw, message.encode("utf-8"), padding.PKCS1v15(), hashes.SHA256())
    except (InvalidSignature, ValueError):
        return False
    return True


# Headers of WeChat Pay's signed notifications and answers.
PLATFORM_HEADERS = ("Wechatpay-Timestamp", "Wechatpay-Nonce", "Wechatpay-Signature",
                    "Wechatpay-Serial")


def platform_message(timestamp: str | int, nonce: str, body: str) -> str:
    """What WeChat Pay signs on a notification or an answer: time stamp, nonce, body."""
    return f"{timestamp}\n{nonce}\n{body}\n"


def platform_headers(
    private_key: rsa.RSAPrivateKey, serial_no: str, timestamp: str | int, body: str,
    nonce: str | None = None,
) -> dict[str, str]:
    """The `Wechatpay-*` headers that WeChat Pay puts on what it sends."""
    nonce = nonce or nonce_str()
    return {
        "Wechatpay-Timestamp": str(timestamp),
        "Wechatpay-Nonce": nonce,
        "Wechatpay-Signature": sign(private_key, platform_message(timestamp, nonce, body)),
        "Wechatpay-Serial": serial_no,
    }


def authorization_header(
    mchid: str,
    serial_no: str,
    private_key: rsa.RSAPrivateKey,
    method: str,
    url_path: str,
    body: str,
    timestamp: str | int,
    nonce: str | None = None,
) -> str:
    nonce = nonce or nonce_str()
    signature = sign(private_key, signing_message(method, url_path, timestamp, nonce, body))
    return (
        f'{AUTH_SCHEME} mchid="{mchid}",nonce_str="{nonce}",signature="{signature}",'
        f'timestamp="{timestamp}",serial_no="{serial_no}"'
    )


_PARAM = re.compile(r'\s*(\w+)="([^"]*)"\s*(?:,|$)')


def parse_authorization(header: str | None) -> dict[str, str]:
    """The parameters of an Authorization header; raises SignatureError when unreadable."""
    if not header or not header.startswith(AUTH_SCHEME + " "):
        raise SignatureError("missing or foreign Authorization scheme")
    rest = header[len(AUTH_SCHEME) + 1 :]
    params: dict[str, str] = {}
    pos = 0
    while pos < len(rest):
        match = _PARAM.match(rest, pos)
        if not match:
            raise SignatureError("malformed Authorization parameters")
        params[match.group(1)] = match.group(2)
        pos = match.end()
    missing = {"mchid", "nonce_str", "signature", "timestamp", "serial_no"} - set(params)
    if missing:
        raise SignatureError(f"Authorization lacks {sorted(missing)}")
    return params


def verify_request(
    public_key: rsa.RSAPublicKey, method: str, url_path: str, body: str, header: str | None
) -> dict[str, str]:
    """Check a merchant request's signature; returns the header's parameters."""
    params = parse_authorization(header)
    message = signing_message(method, url_path, params["timestamp"], params["nonce_str"], body)
    if not verify(public_key, message, params["signature"]):
        raise SignatureError("signature does not verify")
    return params


# --- request bodies ---------------------------------------------------------


def jsapi_order_body(
    appid: str,
    mchid: str,
    description: str,
    out_trade_no: str,
    notify_url: str,
    total: int,
    openid: str,
    time_expire: str | None = None,
) -> dict[str, Any]:
    """JSAPI order; `total` is in fen and must be a whole number; `time_expire`
    (RFC 3339 with its offset) is when WeChat Pay closes it unpaid."""
    body: dict[str, Any] = {
        "appid": appid,
        "mchid": mchid,
        "description": description,
        "out_trade_no": out_trade_no,
    }
    if time_expire:
        body["time_expire"] = time_expire
    body["notify_url"] = notify_url
    body["amount"] = {"total": total, "currency": "CNY"}
    body["payer"] = {"openid": openid}
    return body


def close_body(mchid: str) -> dict[str, Any]:
    return {"mchid": mchid}


def refund_body(
    out_refund_no: str,
    refund: int,
    total: int,
    notify_url: str,
    transaction_id: str | None = None,
    out_trade_no: str | None = None,
    reason: str | None = None,
) -> dict[str, Any]:
    """Refund request; names the payment by transaction id or by merchant order number."""
    if not transaction_id and not out_trade_no:
        raise ValueError("a refund needs transaction_id or out_trade_no")
    body: dict[str, Any] = {}
    if transaction_id:
        body["transaction_id"] = transaction_id
    if out_trade_no:
        body["out_trade_no"] = out_trade_no
    body["out_refund_no"] = out_refund_no
    if reason:
        body["reason"] = reason
    body["notify_url"] = notify_url
    body["amount"] = {"refund": refund, "total": total, "currency": "CNY"}
    return body


def pay_sign_message(appid: str, timestamp: str, nonce: str, package: str) -> str:
    return f"{appid}\n{timestamp}\n{nonce}\n{package}\n"


def jsapi_pay_params(
    appid: str,
    prepay_id: str,
    private_key: rsa.RSAPrivateKey,
    timestamp: str | int,
    nonce: str | None = None,
) -> dict[str, str]:
    """What the front end hands to the JSAPI payment call."""
    nonce = nonce or nonce_str()
    package = f"prepay_id={prepay_id}"
    message = pay_sign_message(appid, str(timestamp), nonce, package)
    return {
        "appId": appid,
        "timeStamp": str(timestamp),
        "nonceStr": nonce,
        "package": package,
        "signType": "RSA",
        "paySign": sign(private_key, message),
    }


# --- notifications ----------------------------------------------------------


def _aes_key(apiv3_key: str) -> bytes:
    key = apiv3_key.encode("utf-8")
    if len(key) != 32:
        raise ValueError("the API v3 key must be 32 bytes of UTF-8")
    return key


def encrypt_resource(
    apiv3_key: str,
    plaintext: str | dict[str, Any],
    associated_data: str = "transaction",
    nonce: str | None = None,
    original_type: str = "transaction",
) -> dict[str, str]:
    """An encrypted `resource` object: base64 ciphertext with its 16-byte tag appended."""
    if not isinstance(plaintext, str):
        plaintext = json.dumps(plaintext, ensure_ascii=False)
    nonce = nonce or nonce_str(12)
    sealed = AESGCM(_aes_key(apiv3_key)).encrypt(
        nonce.encode("utf-8"), plaintext.encode("utf-8"), associated_data.encode("utf-8")
    )
    return {
        "original_type": original_type,
        "algorithm": ALGORITHM,
        "ciphertext": base64.b64encode(sealed).decode("ascii"),
        "associated_data": associated_data,
        "nonce": nonce,
    }


def decrypt_resource(apiv3_key: str, resource: dict[str, Any]) -> dict[str, Any]:
    """Decrypt and parse a `resource`; raises cryptography's InvalidTag on a wrong key."""
    plain = AESGCM(_aes_key(apiv3_key)).decrypt(
        resource["nonce"].encode("utf-8"),
        base64.b64decode(resource["ciphertext"]),
        resource.get("associated_data", "").encode("utf-8"),
    )
    return json.loads(plain.decode("utf-8"))


def notification(
    notification_id: str,
    create_time: str,
    event_type: str,
    summary: str,
    resource: dict[str, str],
) -> dict[str, Any]:
    """The published notification envelope that WeChat Pay posts to `notify_url`."""
    return {
        "id": notification_id,
        "create_time": create_time,
        "resource_type": "encrypt-resource",
        "event_type": event_type,
        "summary": summary,
        "resource": resource,
    }


def payment_resource(
    appid: str,
    mchid: str,
    out_trade_no: str,
    transaction_id: str,
    trade_state: str,
    openid: str,
    total: int,
    success_time: str,
) -> dict[str, Any]:
    """Plain payment resource, before encryption."""
    return {
        "mchid": mchid,
        "appid": appid,
        "out_trade_no": out_trade_no,
        "transaction_id": transaction_id,
        "trade_type": "JSAPI",
        "trade_state": trade_state,
        "trade_state_desc": "支付成功" if trade_state == "SUCCESS" else trade_state,
        "bank_type": "OTHERS",
        "attach": "",
        "success_time": success_time,
        "payer": {"openid": openid},
        "amount": {
            "total": total,
            "payer_total": total,
            "currency": "CNY",
            "payer_currency": "CNY",
        },
    }


def refund_resource(
    mchid: str,
    out_trade_no: str,
    transaction_id: str,
    out_refund_no: str,
    refund_id: str,
    refund_status: str,
    refund: int,
    total: int,
    success_time: str,
) -> dict[str, Any]:
    """Plain refund resource, before encryption."""
    return {
        "mchid": mchid,
        "out_trade_no": out_trade_no,
        "transaction_id": transaction_id,
        "out_refund_no": out_refund_no,
        "refund_id": refund_id,
        "refund_status": refund_status,
        "success_time": success_time,
        "user_received_account": "支付用户零钱",
        "amount": {"total": total, "refund": refund, "payer_total": total, "payer_refund": refund},
    }
