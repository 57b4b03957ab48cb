"""The sandbox's own settings, read from the environment.

Each value falls back to the host's variable of the same meaning, then to the
host's default, so that a plain `make run` pairs both sides without setup.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

# Generated keys go to the host's data directory when one is named, else to var/ here.
_KEYS = os.path.join(os.environ.get("SORVANE_DATA_DIR") or "var", "keys")


def _env(name: str, host_name: str | None, default: str) -> str:
    value = os.environ.get(name)
    if value is None and host_name:
        value = os.environ.get(host_name)
    return default if value is None else value


@dataclass(frozen=True)
class SandboxConfig:
    merchant_key_path: str = os.path.join(_KEYS, "merchant_key.pem")
    apiv3_key: str = "sandboxApiV3Key0123456789abcdef0"
    mchid: str = "1900000001"
    merchant_serial_no: str = "5157F09EFDC096DE15EBE81A47057A7232F1B8E1"
    # WeChat Pay's own key: signs notifications and answers; the host holds its public half.
    platform_key_path: str = os.path.join(_KEYS, "sandbox_platform_key.pem")
    platform_serial: str = "6B0C3A5F8E21D9B47C0A1E3F5D7B9C2A4E6F8A1B"
    map_key: str = "QH7RD-M2KPA-T9WXE-4LBNC-Z8FGU-6VJSY"
    middleware_user: str = "demo"
    middleware_password: str = "demo-password"
    auto_order_secret: str = "Rb5Tq9Wn"
    # Empty: any app id and secret are accepted.
    wechat_appid: str = ""
    wechat_secret: str = ""
    # WeChat Pay's wait for the merchant's answer to a notification.
    notify_timeout: float = 5.0
    # Factor on WeChat Pay's resend schedule (15 s, 15 s, 30 s, 3 min, ...): 0.01
    # sends the first resend after 0.15 s.
    notify_retry_scale: float = 1.0
    # "auto": a refund notification follows each accepted refund after
    # `refund_notify_delay` seconds; "manual": only on POST /sandbox/refund_notify.
    refund_notify: str = "auto"
    refund_notify_delay: float = 1.0

    def __post_init__(self) -> None:
        if self.refund_notify not in ("auto", "manual"):
            raise ValueError(
                f"refund notifications are 'auto' or 'manual', not {self.refund_notify!r}"
            )
        if len(self.apiv3_key.encode("utf-8")) != 32:
            raise ValueError("the API v3 key must be 32 bytes of UTF-8")

    @classmethod
    def from_environ(cls) -> SandboxConfig:
        """Raises ValueError, naming the problem, for a value that cannot be used."""
        return cls(
            merchant_key_path=_env(
                "SANDBOX_MERCHANT_KEY", "SORVANE_WECHATPAY_PRIVATE_KEY", cls.merchant_key_path
            ),
            apiv3_key=_env("SANDBOX_APIV3_KEY", "SORVANE_APIV3_KEY", cls.apiv3_key),
            mchid=_env("SANDBOX_MCHID", "SORVANE_WECHATPAY_MCHID", cls.mchid),
            merchant_serial_no=_env(
                "SANDBOX_MERCHANT_SERIAL", "SORVANE_WECHATPAY_SERIAL_NO", cls.merchant_serial_no
            ),
            platform_key_path=_env("SANDBOX_PLATFORM_KEY", None, cls.platform_key_path),
            platform_serial=_env(
                "SANDBOX_PLATFORM_SERIAL", "SORVANE_WECHATPAY_PLATFORM_SERIAL", cls.platform_serial
            ),
            map_key=_env("SANDBOX_MAP_KEY", None, cls.map_key),
            middleware_user=_env(
                "SANDBOX_MIDDLEWARE_USER", "SORVANE_MIDDLEWARE_USER", cls.middleware_user
            ),
            middleware_password=_env(
                "SANDBOX_MIDDLEWARE_PASSWORD",
                "SORVANE_MIDDLEWARE_PASSWORD",
                cls.middleware_password,
            ),
            wechat_appid=_env("SANDBOX_WECHAT_APPID", None, cls.wechat_appid),
            wechat_secret=_env("SANDBOX_WECHAT_SECRET", None, cls.wechat_secret),
            notify_timeout=float(_env("SANDBOX_NOTIFY_TIMEOUT", None, str(cls.notify_timeout))),
            notify_retry_scale=float(
                _env("SANDBOX_NOTIFY_RETRY_SCALE", None, str(cls.notify_retry_scale))
            ),
            refund_notify=_env("SANDBOX_REFUND_NOTIFY", None, cls.refund_notify),
            refund_notify_delay=float(
                _env("SANDBOX_REFUND_NOTIFY_DELAY", None, str(cls.refund_notify_delay))
            ),
        )
