"""What `serve` refuses to start on: secrets missing, malformed, or the sandbox's own.

The sandbox's values are public (they are in the README); a host that serves the
internet with them accepts forged payment notifications.
"""

from __future__ import annotations

from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from host.addon import settings
from host.addon.helpers.wechatpay_verify import load_public_key
from host.addon.operators import MIN_TOKEN_LENGTH

# Setting name, attribute: the addresses of the outside services.
SERVICE_URLS = (
    ("SORVANE_MIDDLEWARE_URL", "middleware_url"),
    ("SORVANE_AUTO_ORDER_URL", "auto_order_url"),
    ("SORVANE_WECHAT_API_URL", "wechat_api_url"),
    ("SORVANE_WECHATPAY_API_URL", "wechatpay_api_url"),
    ("SORVANE_MAP_API_URL", "map_api_url"),
    ("SORVANE_IMAGE_HOST_URL", "image_host_url"),
)


def _private_key_problem(path: str) -> str:
    if not Path(path).is_file():
        return f"no key file at {path} (serve creates none)"
    try:
        key = serialization.load_pem_private_key(Path(path).read_bytes(), password=None)
    except (OSError, ValueError, TypeError):
        return f"{path} holds no readable PEM private key"
    if not isinstance(key, rsa.RSAPrivateKey):
        return f"{path} holds no RSA private key"
    return ""


def _public_key_problem(path: str) -> str:
    if not Path(path).is_file():
        return f"no platform public key at {path}"
    try:
        load_public_key(path)
    except (OSError, ValueError, TypeError):
        return f"{path} holds no readable RSA public key or certificate"
    return ""


def problems(current: settings.Settings) -> list[str]:
    """One line per problem, each naming its setting; empty when the host may serve."""
    found: list[str] = []
    key = current.apiv3_key.encode("utf-8")
    if current.apiv3_key == settings.SANDBOX_APIV3_KEY:
        found.append("SORVANE_APIV3_KEY: is the sandbox's published key")
    elif len(key) != 32:
        found.append(f"SORVANE_APIV3_KEY: must be 32 bytes, not {len(key)}")
    for name, value, sandbox in (
        ("SORVANE_WECHATPAY_MCHID", current.wechatpay_mchid, settings.SANDBOX_MCHID),
        ("SORVANE_WECHATPAY_SERIAL_NO", current.wechatpay_serial_no, settings.SANDBOX_SERIAL_NO),
        ("SORVANE_WECHATPAY_PLATFORM_SERIAL", current.wechatpay_platform_serial,
         settings.SANDBOX_PLATFORM_SERIAL),
        ("SORVANE_MIDDLEWARE_PASSWORD", current.middleware_password,
         settings.SANDBOX_MIDDLEWARE_PASSWORD),
    ):
        if not value:
            found.append(f"{name}: not set")
        elif value == sandbox:
            found.append(f"{name}: is the sandbox's value")
    problem = _private_key_problem(current.wechatpay_private_key_path)
    if problem:
        found.append(f"SORVANE_WECHATPAY_PRIVATE_KEY: {problem}")
    problem = _public_key_problem(current.wechatpay_platform_key_path)
    if problem:
        found.append(f"SORVANE_WECHATPAY_PLATFORM_KEY: {problem}")
    sandbox_base = current.sandbox_url.rstrip("/")
    for name, attribute in SERVICE_URLS:
        url = getattr(current, attribute)
        if url.rstrip("/") == sandbox_base or url.startswith(sandbox_base + "/"):
            found.append(f"{name}: points at the sandbox ({url})")
    short = [t for t in current.operator_tokens if len(t) < MIN_TOKEN_LENGTH]
    if short:
        found.append(f"SORVANE_OPERATOR_TOKENS: {len(short)} token(s) shorter than "
                     f"{MIN_TOKEN_LENGTH} characters")
    return found
