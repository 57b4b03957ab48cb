"""Deployment values, read once from the environment.

Every address defaults to the local sandbox of the outside services, so a
fresh checkout runs without any configuration.  The README lists each
variable.  Tests change values with `configure(**overrides)`, which also
refreshes the names that the controller modules hand to the scripts.
"""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, fields, replace
from pathlib import Path

DEFAULT_MAX_BODY_BYTES = 1024 * 1024
# The folder above host/: a checkout when it holds the project's own files, else an
# installed distribution's site-packages.
SOURCE_ROOT = Path(__file__).resolve().parents[2]

# setting -> (environment variable, path under the sandbox's base address)
SERVICES = {
    "middleware_url": ("SORVANE_MIDDLEWARE_URL", "/middleware"),
    "auto_order_url": ("SORVANE_AUTO_ORDER_URL", "/autoorder"),
    "wechat_api_url": ("SORVANE_WECHAT_API_URL", "/wechat"),
    "wechatpay_api_url": ("SORVANE_WECHATPAY_API_URL", "/wechatpay"),
    "map_api_url": ("SORVANE_MAP_API_URL", "/map"),
    "image_host_url": ("SORVANE_IMAGE_HOST_URL", "/images"),
    # What the customer's page loads in the browser: WeChat's login page and JS-SDK script.
    "wechat_oauth_url": ("SORVANE_WECHAT_OAUTH_URL", "/wechat/connect/oauth2/authorize"),
    "jssdk_url": ("SORVANE_JSSDK_URL", "/wechat/open/js/jweixin-1.6.0.js"),
}


def _env(name: str, default: str) -> str:
    return os.environ.get(name, default)


def _positive_int(name: str, default: int) -> int:
    raw = os.environ.get(name, "")
    if not raw:
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ValueError(f"{name} must be a whole number, not {raw!r}") from None
    if value <= 0:
        raise ValueError(f"{name} must be positive")
    return value


def in_checkout() -> bool:
    """Whether the host runs from a checkout of the project (not from an installed wheel)."""
    return (SOURCE_ROOT / "pyproject.toml").is_file() and (SOURCE_ROOT / "scripts").is_dir()


def user_data_dir() -> Path:
    """This user's folder for the data of an installed host, as the platform expects it."""
    home = Path.home()
    if sys.platform == "win32":
        base = Path(os.environ.get("LOCALAPPDATA") or home / "AppData" / "Local")
    elif sys.platform == "darwin":
        base = home / "Library" / "Application Support"
    else:
        base = Path(os.environ.get("XDG_DATA_HOME") or home / ".local" / "share")
    return base / "sorvane"


def default_data_dir() -> Path:
    """`var/` of the checkout, so its commands keep their data there; the user's otherwise."""
    return SOURCE_ROOT / "var" if in_checkout() else user_data_dir()


def sandbox_services(sandbox_url: str, keep_environment: bool = False) -> dict[str, str]:
    """Every service address under one sandbox base (`configure(**...)` takes it).

    With `keep_environment`, a service whose variable is set keeps its address.
    """
    base = sandbox_url.rstrip("/")
    urls = {"sandbox_url": base}
    for name, (variable, path) in SERVICES.items():
        if not (keep_environment and named_in_environment(variable)):
            urls[name] = base + path
    return urls


@dataclass(frozen=True)
class Settings:
    # The host's own files: the SQLite records, generated keys, the operator token of `run`.
    data_dir: str
    # Where the host itself listens and keeps its records.
    db_url: str
    # False behind a pooler in transaction mode (pgbouncer): no prepared statements
    db_prepared_statements: bool
    host: str
    port: int
    workers: int  # gunicorn worker processes of `serve`; 0: Werkzeug's threaded server
    max_body_bytes: int  # larger request bodies are answered 413
    # Base address of the sandbox; the service addresses below derive from it
    # unless they are set one by one.
    sandbox_url: str
    sandbox_port: int  # where `run` starts the sandbox
    middleware_url: str
    auto_order_url: str
    wechat_api_url: str
    wechatpay_api_url: str
    map_api_url: str
    image_host_url: str
    wechat_oauth_url: str
    jssdk_url: str
    frontend_page_url: str
    pick_template_id: str
    test_store_name: str
    test_store_address: str
    # WeChat official account written into the "wxapi" record by the demo seed.
    wechat_app_id: str
    wechat_app_secret: str
    # Ordering middleware account used by tamo_login.
    middleware_user: str
    middleware_password: str
    # WeChat Pay merchant.
    wechatpay_mchid: str
    wechatpay_serial_no: str
    wechatpay_private_key_path: str
    apiv3_key: str
    # WeChat Pay's platform public key (PEM file) and its serial: what signs the
    # notifications and the answers of WeChat Pay.
    wechatpay_platform_key_path: str
    wechatpay_platform_serial: str
    public_url: str  # how the outside services reach this host (notifications)
    # Where `run` keeps the operator token it made when none is configured.
    operator_token_path: str
    # Bearer tokens of the back office's operators; none: every operator route answers 401.
    operator_tokens: tuple[str, ...]
    # `serve` starts on the sandbox's public secrets too (trials only).
    allow_sandbox_secrets: bool
    # A missing merchant key file is created (sandbox trials, `run`, tests); `serve`
    # on real secrets turns this off: a missing key is then an error.
    create_merchant_key: bool
    # Bounded waits on every outbound call, in seconds.
    connect_timeout: float
    read_timeout: float
    # Most units (order lines) one order may hold: each is a line and an auto-order ticket.
    max_order_units: int
    # Longest time one poll of an order spends asking the auto-order service.
    poll_budget: float
    # Reconciliation: a payment or a refund unconfirmed for this long is asked
    # for at WeChat Pay; `python -m host run` reconciles every interval (0: never).
    reconcile_after: float
    reconcile_interval: float

    @property
    def timeout(self) -> tuple[float, float]:
        return (self.connect_timeout, self.read_timeout)

    @property
    def notify_url(self) -> str:
        return self.public_url.rstrip("/") + "/api/wechat_pay_notify"

    @property
    def refund_notify_url(self) -> str:
        return self.public_url.rstrip("/") + "/api/wechat_refund_notify"


# The sandbox's defaults: public (they are in the README), so `serve` refuses them.
SANDBOX_APIV3_KEY = "sandboxApiV3Key0123456789abcdef0"
SANDBOX_MCHID = "1900000001"
SANDBOX_SERIAL_NO = "5157F09EFDC096DE15EBE81A47057A7232F1B8E1"
SANDBOX_PLATFORM_SERIAL = "6B0C3A5F8E21D9B47C0A1E3F5D7B9C2A4E6F8A1B"
SANDBOX_WECHAT_APPID = "wx5a1d3c7e9b2f4d60"
SANDBOX_WECHAT_SECRET = "3f9c2b7a1e6d4c8b9a0f5e2d7c1b6a43"
SANDBOX_MIDDLEWARE_USER = "demo"
SANDBOX_MIDDLEWARE_PASSWORD = "demo-password"


def _tokens(raw: str) -> tuple[str, ...]:
    """Operator tokens from a comma- or blank-separated list."""
    return tuple(token for token in raw.replace(",", " ").split() if token)


def from_environ() -> Settings:
    host = _env("SORVANE_HOST", "127.0.0.1")
    port = int(_env("SORVANE_PORT", "8069"))
    sandbox = _env("SORVANE_SANDBOX_URL", "http://127.0.0.1:8070").rstrip("/")
    data = Path(_env("SORVANE_DATA_DIR", "") or default_data_dir()).absolute()
    return Settings(
        data_dir=str(data),
        db_url=_env("SORVANE_DB_URL", f"sqlite:///{data / 'sorvane.db'}"),
        db_prepared_statements=_env("SORVANE_DB_PREPARED_STATEMENTS", "1") != "0",
        host=host,
        port=port,
        workers=int(_env("SORVANE_WORKERS", "0")),
        max_body_bytes=_positive_int("SORVANE_MAX_BODY_BYTES", DEFAULT_MAX_BODY_BYTES),
        sandbox_url=sandbox,
        sandbox_port=int(_env("SORVANE_SANDBOX_PORT", "8070")),
        **{name: _env(variable, sandbox + path) for name, (variable, path) in SERVICES.items()},
        frontend_page_url=_env("SORVANE_FRONTEND_PAGE_URL", "http://127.0.0.1:8069/h5/index.html"),
        pick_template_id=_env(
            "SORVANE_PICK_TEMPLATE_ID", "SbxPickNotice000000000000000000000000000000"
        ),
        test_store_name=_env("SORVANE_TEST_STORE_NAME", "沙盒测试门店"),
        test_store_address=_env("SORVANE_TEST_STORE_ADDRESS", "沙盒路1号"),
        wechat_app_id=_env("SORVANE_WECHAT_APPID", SANDBOX_WECHAT_APPID),
        wechat_app_secret=_env("SORVANE_WECHAT_SECRET", SANDBOX_WECHAT_SECRET),
        middleware_user=_env("SORVANE_MIDDLEWARE_USER", SANDBOX_MIDDLEWARE_USER),
        middleware_password=_env("SORVANE_MIDDLEWARE_PASSWORD", SANDBOX_MIDDLEWARE_PASSWORD),
        wechatpay_mchid=_env("SORVANE_WECHATPAY_MCHID", SANDBOX_MCHID),
        wechatpay_serial_no=_env("SORVANE_WECHATPAY_SERIAL_NO", SANDBOX_SERIAL_NO),
        wechatpay_private_key_path=_env(
            "SORVANE_WECHATPAY_PRIVATE_KEY", str(data / "keys" / "merchant_key.pem")
        ),
        apiv3_key=_env("SORVANE_APIV3_KEY", SANDBOX_APIV3_KEY),
        wechatpay_platform_key_path=_env(
            "SORVANE_WECHATPAY_PLATFORM_KEY", str(data / "keys" / "platform_public_key.pem")
        ),
        wechatpay_platform_serial=_env(
            "SORVANE_WECHATPAY_PLATFORM_SERIAL", SANDBOX_PLATFORM_SERIAL
        ),
        public_url=_env("SORVANE_PUBLIC_URL", f"http://{host}:{port}"),
        operator_token_path=str(data / "operator_token"),
        operator_tokens=_tokens(_env("SORVANE_OPERATOR_TOKENS", "")),
        allow_sandbox_secrets=_env("SORVANE_ALLOW_SANDBOX_SECRETS", "") == "1",
        create_merchant_key=True,
        connect_timeout=float(_env("SORVANE_CONNECT_TIMEOUT", "3.05")),
        read_timeout=float(_env("SORVANE_READ_TIMEOUT", "30")),
        max_order_units=int(_env("SORVANE_MAX_ORDER_UNITS", "99")),
        poll_budget=float(_env("SORVANE_POLL_BUDGET", "10")),
        reconcile_after=float(_env("SORVANE_RECONCILE_AFTER", "180")),
        reconcile_interval=float(_env("SORVANE_RECONCILE_INTERVAL", "60")),
    )


current: Settings = from_environ()
_listeners: list = []


def on_change(listener) -> None:
    """Call `listener(settings)` now and after every `configure`."""
    _listeners.append(listener)
    listener(current)


def named_in_environment(variable: str) -> bool:
    """Whether the operator set `variable` (rather than leaving its default)."""
    return variable in os.environ


def serve_at(host: str, port: int, **overrides) -> Settings:
    """Configure the address the host serves on; the public URL follows it unless
    SORVANE_PUBLIC_URL names another."""
    public = _env("SORVANE_PUBLIC_URL", f"http://{host}:{port}")
    return configure(host=host, port=port, public_url=public, **overrides)


def configure(**overrides) -> Settings:
    """Replace some values (tests, the server command) and tell the listeners."""
    global current
    known = {f.name for f in fields(Settings)}
    unknown = set(overrides) - known
    if unknown:
        raise TypeError(f"unknown settings: {sorted(unknown)}")
    current = replace(current, **overrides)
    for listener in _listeners:
        listener(current)
    return current
