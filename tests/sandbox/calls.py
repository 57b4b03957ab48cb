"""Calls to the sandbox's services, as the host's helpers and scripts make them."""

from __future__ import annotations

import json
from typing import Any

import requests

from host.addon.services import envelope, wechatpay

TIMEOUT = 5
# What WeChat Pay requires of every request besides its signature.
PAY_HEADERS = {
    "Content-Type": "application/json",
    "Accept": "application/json",
    "User-Agent": "sorvane-tests",
}


def asmx(sandbox: Any, path: str, payload: dict, service: str = "middleware") -> dict:
    answer = requests.post(f"{sandbox.url}/{service}{path}", json=payload, timeout=TIMEOUT)
    return answer.json()


def middleware_token(sandbox: Any) -> str:
    answer = asmx(
        sandbox,
        "/TAMOCore.asmx/TAMO_Login",
        {"account": sandbox.config.middleware_user, "password": sandbox.config.middleware_password},
    )
    return json.loads(answer["d"]["data"])["token"]


def data_of(answer: dict) -> Any:
    return envelope.unwrap(answer)


def signed_post(
    sandbox: Any,
    path: str,
    body: dict,
    key: Any = None,
    sign_path: str | None = None,
    headers: dict[str, str] | None = None,
    timestamp: int | None = None,
) -> requests.Response:
    """A WeChat Pay request signed as the merchant (or with `key`)."""
    key = key or wechatpay.load_or_create_private_key(sandbox.config.merchant_key_path)
    text = json.dumps(body, ensure_ascii=False)
    header = wechatpay.authorization_header(
        sandbox.config.mchid,
        sandbox.config.merchant_serial_no,
        key,
        "POST",
        sign_path or path,
        text,
        int(sandbox.app.clock()) if timestamp is None else timestamp,
    )
    return requests.post(
        f"{sandbox.url}/wechatpay{path}",
        data=text.encode("utf-8"),
        headers={**PAY_HEADERS, "Authorization": header, **(headers or {})},
        timeout=TIMEOUT,
    )


def jsapi_order(
    sandbox: Any, out_trade_no: str, notify_url: str, total: Any = 1990
) -> requests.Response:
    body = wechatpay.jsapi_order_body(
        "wxsandboxapp", sandbox.config.mchid, "汉堡套餐", out_trade_no, notify_url, total, "oUSER"
    )
    return signed_post(sandbox, wechatpay.JSAPI_PATH, body)


def signed_get(sandbox: Any, path: str, key: Any = None) -> requests.Response:
    """A WeChat Pay query (GET, no body) signed as the merchant (or with `key`)."""
    key = key or wechatpay.load_or_create_private_key(sandbox.config.merchant_key_path)
    header = wechatpay.authorization_header(
        sandbox.config.mchid, sandbox.config.merchant_serial_no, key, "GET", path, "",
        int(sandbox.app.clock()),
    )
    return requests.get(f"{sandbox.url}/wechatpay{path}",
                        headers={**PAY_HEADERS, "Authorization": header}, timeout=TIMEOUT)
