"""A bounded drop-in for the `requests` module.

The controller scripts call `requests.get(...)` / `requests.post(...)` without a
time-out.  An unanswered call would hold a worker for ever, so the controller
modules hand the scripts this namespace instead: every call that names no
`timeout` gets the deployment's (connect, read) pair.  A read time-out is raised
as an error that is also a `ConnectionError`, so it takes the same path as a
refused connection wherever a caller tells the two apart.

Each thread keeps its own connection pools (`http_transport.Transport`), so calls
to a service reuse its open connections instead of opening one per call (a worker
process makes its own after the fork).  The calls go out through urllib3 directly
and come back as `requests.Response` objects: `requests.Session` readied every
call for cookies, auth hooks and adapters these calls never use.

The environment's proxy settings (`HTTPS_PROXY`, `HTTP_PROXY`, `ALL_PROXY`,
`NO_PROXY`) and CA bundle (`REQUESTS_CA_BUNDLE`, `CURL_CA_BUNDLE`) are read once
per process, and the proxy chosen once per service address, where `requests`
would read the environment and `~/.netrc` again on every call.  `~/.netrc` is
not consulted: every service call carries its own credentials.
"""

from __future__ import annotations

import logging
import os
import threading
import time
from types import SimpleNamespace
from typing import Any
from urllib.parse import urlsplit

import requests as _requests

from host.addon import metrics, settings
from host.addon.helpers.http_transport import Transport

_logger = logging.getLogger("sorvane.outbound")


class OutboundReadTimeout(_requests.exceptions.ReadTimeout, _requests.exceptions.ConnectionError):
    """The service accepted the connection but did not answer in time."""


def _without_query(exc: _requests.exceptions.RequestException, url: str) -> Exception | None:
    """The same error without the address's query, which may carry credentials.

    A refused connection names the whole address in its message (WeChat's login
    passes the app secret in the query), and that message reaches the server log.
    """
    sent = getattr(exc.request, "url", None) or url
    query = urlsplit(sent).query
    if not query or query not in str(exc):
        return None
    message = str(exc).replace(query, "<query hidden>")
    return type(exc)(message, request=exc.request, response=exc.response)


def _service_bases(current: settings.Settings) -> list[tuple[str, str]]:
    """The configured services' addresses, longest first."""
    bases = [(current.wechatpay_api_url, "wechatpay"), (current.wechat_api_url, "wechat"),
             (current.auto_order_url, "auto_order"), (current.middleware_url, "middleware"),
             (current.map_api_url, "map")]
    return [(base.rstrip("/"), name)
            for base, name in sorted(bases, key=lambda pair: -len(pair[0])) if base]


# worked out again only when the settings change
_bases_of: tuple[settings.Settings | None, list[tuple[str, str]]] = (None, [])


def service_of(url: str) -> str:
    """Which outside service an address belongs to (the longest configured base that fits)."""
    global _bases_of
    current = settings.current
    known, bases = _bases_of
    if known is not current:
        bases = _service_bases(current)
        _bases_of = (current, bases)
    for base, name in bases:
        if url.startswith(base):
            return name
    return urlsplit(url).hostname or "other"


def _logged(method: str, url: str, started: float, outcome: str, status: int | None) -> None:
    """One line per outbound call: service, path (never the query), status, duration."""
    service = service_of(url)
    seconds = time.perf_counter() - started
    path = urlsplit(url).path
    _logger.info("%s %s %s -> %s in %.1f ms", service, method, path, status or outcome,
                 seconds * 1000.0,
                 extra={"service": service, "method": method, "path": path,
                        "status": status, "outcome": outcome,
                        "duration_ms": round(seconds * 1000.0, 1)})
    metrics.outbound_call(service, outcome, seconds)


class ProxySettings:
    """The environment's proxy and CA-bundle settings, as `requests` would read them per call."""

    # more addresses than the configured services and the images they name: start over
    max_origins = 256

    def __init__(self) -> None:
        self.verify: bool | str = (os.environ.get("REQUESTS_CA_BUNDLE")
                                   or os.environ.get("CURL_CA_BUNDLE") or True)
        self._by_origin: dict[str, dict[str, str]] = {}

    def proxies_for(self, url: str) -> dict[str, str]:
        """The proxies `requests` would take from the environment for `url` (none when
        `NO_PROXY` names its host), worked out once per scheme, host and port."""
        parts = urlsplit(url)
        origin = f"{parts.scheme}://{parts.netloc}"
        proxies = self._by_origin.get(origin)
        if proxies is None:
            if len(self._by_origin) >= self.max_origins:
                self._by_origin.clear()
            proxies = self._by_origin[origin] = _requests.utils.get_environ_proxies(url)
        return proxies


_proxy_settings: ProxySettings | None = None


def proxy_settings() -> ProxySettings:
    global _proxy_settings
    if _proxy_settings is None:
        _proxy_settings = ProxySettings()
    return _proxy_settings


def reload_proxy_settings() -> None:
    """Read the environment's proxy settings again at the next call (tests, a changed
    environment)."""
    global _proxy_settings
    _proxy_settings = None


_local = threading.local()


def _transport() -> Transport:
    transport = getattr(_local, "transport", None)
    if transport is None or _local.pid != os.getpid():
        # a forked child must not share its parent's sockets
        transport = _local.transport = Transport()
        _local.pid = os.getpid()
    return transport


def request(method: str, url: str, **kwargs: Any) -> _requests.Response:
    if kwargs.get("timeout") is None:
        kwargs["timeout"] = settings.current.timeout
    environment = proxy_settings()
    if kwargs.get("proxies") is None:
        kwargs["proxies"] = environment.proxies_for(url)
    if kwargs.get("verify") is None:
        kwargs["verify"] = environment.verify
    started = time.perf_counter()
    try:
        response = _transport().send(method, url, **kwargs)
    except _requests.exceptions.RequestException as exc:
        timed_out = isinstance(exc, _requests.exceptions.ReadTimeout)
        _logged(method, url, started, "timeout" if timed_out else "unreachable", None)
        hidden = _without_query(exc, url)
        if timed_out:
            raise OutboundReadTimeout(*(hidden or exc).args, request=exc.request) from None
        if hidden is None:
            raise
        raise hidden from None
    outcome = "ok" if response.status_code < 400 else f"http_{response.status_code // 100}xx"
    _logged(method, url, started, outcome, response.status_code)
    return response


def get(url: str, params: Any = None, **kwargs: Any) -> _requests.Response:
    return request("GET", url, params=params, **kwargs)


def post(url: str, data: Any = None, json: Any = None, **kwargs: Any) -> _requests.Response:
    return request("POST", url, data=data, json=json, **kwargs)


# What the scripts see under the name `requests`.
requests = SimpleNamespace(
    request=request,
    get=get,
    post=post,
    exceptions=_requests.exceptions,
    RequestException=_requests.exceptions.RequestException,
    ConnectionError=_requests.exceptions.ConnectionError,
    Timeout=_requests.exceptions.Timeout,
    HTTPError=_requests.exceptions.HTTPError,
    Response=_requests.Response,
    codes=_requests.codes,
)
