"""One HTTP call as `requests` makes it, sent on urllib3's connection pools directly.

`requests.Session` readies every call for things these calls never use (cookies,
auth hooks, `.netrc`, adapters by address prefix, its own redirect loop): in the
host that was about half of an outbound call's CPU.  `Transport.send` takes the
same arguments as the scripts give `requests` (`params`, `data`, `json`,
`headers`, `timeout`, `proxies`, `verify`, `allow_redirects`), sends the same
request with urllib3 (which `requests` drives underneath), and returns a real
`requests.Response`; urllib3's errors are raised as the `requests` errors that
callers catch.
"""

from __future__ import annotations

import datetime as _dt
import io
import json as _json
import os
import time
from collections.abc import Mapping
from typing import Any
from urllib.parse import urlencode, urljoin, urlsplit

import certifi
import requests
import urllib3
from requests.structures import CaseInsensitiveDict
from requests.utils import get_auth_from_url, get_encoding_from_headers, requote_uri, select_proxy
from urllib3 import exceptions as u3

_errors = requests.exceptions

DEFAULT_HEADERS = {
    "User-Agent": f"sorvane-host python-urllib3/{urllib3.__version__}",
    "Accept-Encoding": "gzip, deflate",
    "Accept": "*/*",
    "Connection": "keep-alive",
}
MAX_REDIRECTS = 30  # as `requests`
# No call is retried (a payment call must not go twice); redirects are followed.
_FOLLOW = urllib3.Retry(total=None, connect=0, read=0, other=0, status=0,
                        redirect=MAX_REDIRECTS, raise_on_status=False)
_STAY = urllib3.Retry(total=None, connect=0, read=0, other=0, status=0,
                      redirect=0, raise_on_redirect=False, raise_on_status=False)
# more proxies and CA settings than a deployment has: start over
_MAX_POOL_MANAGERS = 16


def _timeout(value: Any) -> urllib3.Timeout:
    if isinstance(value, urllib3.Timeout):
        return value
    if isinstance(value, tuple):
        connect, read = value
        return urllib3.Timeout(connect=connect, read=read)
    return urllib3.Timeout(connect=value, read=value)


def _form(value: Any) -> Any:
    """A mapping or a list of pairs url-encoded as `requests` does; text or bytes as they are."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        return value
    pairs = value.items() if isinstance(value, Mapping) else value
    encoded = []
    for key, values in pairs:
        if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
            values = [values]
        encoded.extend((key, item) for item in values if item is not None)
    return urlencode(encoded)


def _with_params(url: str, params: Any) -> str:
    query = _form(params) if params else ""
    if isinstance(query, bytes):
        query = query.decode("ascii")
    if query:
        base, hash_mark, fragment = url.partition("#")
        url = f"{base}{'&' if '?' in base else '?'}{query}{hash_mark}{fragment}"
    return requote_uri(url)


def _body(data: Any, json: Any, headers: urllib3.HTTPHeaderDict) -> bytes | str | None:
    if not data and json is not None:
        try:
            text = _json.dumps(json, allow_nan=False)
        except ValueError as exc:
            raise _errors.InvalidJSONError(exc) from exc
        headers.setdefault("Content-Type", "application/json")
        return text.encode("utf-8")
    if not data:
        return None
    if isinstance(data, (str, bytes)):
        return data
    headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
    return _form(data)


def _headers(given: Mapping[str, str] | None) -> urllib3.HTTPHeaderDict:
    # a caller's header replaces the default of the same name whatever its case; None drops it
    merged = urllib3.HTTPHeaderDict(DEFAULT_HEADERS)
    for name, value in (given or {}).items():
        if value is None:
            merged.discard(name)
        else:
            merged[name] = value
    return merged


def _error_class(exc: Exception) -> type[Exception] | None:
    """The `requests` error for one raised by urllib3 or the socket under it, as `requests`'
    own adapter would raise it; None for an error that is none of theirs."""
    if isinstance(exc, ValueError) and not isinstance(exc, u3.HTTPError):
        # http.client refuses a header that would split the request (a line break in it)
        return _errors.InvalidHeader if "header" in str(exc) else None
    if isinstance(exc, u3.MaxRetryError):
        if isinstance(exc.reason, u3.ResponseError):
            return _errors.TooManyRedirects
        exc = exc.reason or exc
    if isinstance(exc, u3.ProxyError):
        return _errors.ProxyError
    if isinstance(exc, u3.ConnectTimeoutError) and not isinstance(exc, u3.NewConnectionError):
        return _errors.ConnectTimeout
    if isinstance(exc, u3.ReadTimeoutError):
        return _errors.ReadTimeout
    if isinstance(exc, u3.SSLError):
        return _errors.SSLError
    if isinstance(exc, (u3.LocationValueError, u3.LocationParseError)):
        return _errors.InvalidURL
    if isinstance(exc, u3.InvalidHeader):
        return _errors.InvalidHeader
    if isinstance(exc, u3.DecodeError):
        return _errors.ContentDecodingError
    return _errors.ConnectionError  # a dropped connection, a refused one, any socket error


def _response(raw: urllib3.BaseHTTPResponse, url: str, started: float) -> requests.Response:
    response = requests.Response()
    response.status_code = raw.status
    response.headers = CaseInsensitiveDict(raw.headers)
    response.encoding = get_encoding_from_headers(response.headers)
    response.reason = raw.reason or ""
    # urllib3 names the path it last asked for (after redirects): the address as `requests` has it
    response.url = urljoin(url, raw.url or url)
    response.raw = io.BytesIO(raw.data)  # read whole: the connection is back in its pool
    response.elapsed = _dt.timedelta(seconds=time.perf_counter() - started)
    return response


class Transport:
    """The connection pools of one thread: one set for direct calls, one per proxy."""

    def __init__(self) -> None:
        self._managers: dict[tuple[str | None, bool | str], urllib3.PoolManager] = {}

    def _manager(self, proxy: str | None, verify: bool | str) -> urllib3.PoolManager:
        manager = self._managers.get((proxy, verify))
        if manager is not None:
            return manager
        if len(self._managers) >= _MAX_POOL_MANAGERS:
            self.close()
        if verify is False:
            tls: dict[str, Any] = {"cert_reqs": "CERT_NONE"}
        elif isinstance(verify, str) and os.path.isdir(verify):
            tls = {"cert_reqs": "CERT_REQUIRED", "ca_cert_dir": verify}
        else:
            tls = {"cert_reqs": "CERT_REQUIRED",
                   "ca_certs": verify if isinstance(verify, str) else certifi.where()}
        if proxy is None:
            manager = urllib3.PoolManager(**tls)
        elif proxy.lower().startswith("socks"):
            raise _errors.InvalidSchema(f"SOCKS proxies are not supported: {proxy!r}")
        else:
            if "://" not in proxy:
                proxy = "http://" + proxy
            username, password = get_auth_from_url(proxy)
            proxy_headers = (urllib3.make_headers(proxy_basic_auth=f"{username}:{password}")
                             if username else None)
            manager = urllib3.ProxyManager(proxy, proxy_headers=proxy_headers, **tls)
        self._managers[(proxy, verify)] = manager
        return manager

    def close(self) -> None:
        for manager in self._managers.values():
            manager.clear()
        self._managers.clear()

    def send(self, method: str, url: str, *, params: Any = None, data: Any = None,
             json: Any = None, headers: Mapping[str, str] | None = None, timeout: Any = None,
             proxies: Mapping[str, str] | None = None, verify: bool | str = True,
             allow_redirects: bool = True) -> requests.Response:
        scheme = urlsplit(url).scheme.lower()
        if not scheme:
            raise _errors.MissingSchema(f"Invalid URL {url!r}: no scheme supplied")
        if scheme not in ("http", "https"):
            raise _errors.InvalidSchema(f"No connection adapters were found for {url!r}")
        url = _with_params(url, params)
        sent_headers = _headers(headers)
        body = _body(data, json, sent_headers)
        started = time.perf_counter()
        manager = self._manager(select_proxy(url, dict(proxies or {})), verify)
        try:
            raw = manager.urlopen(
                method.upper(), url, body=body, headers=sent_headers,
                timeout=_timeout(timeout), retries=_FOLLOW if allow_redirects else _STAY,
                redirect=allow_redirects, preload_content=True)
        except (u3.HTTPError, OSError, ValueError) as exc:
            error = _error_class(exc)
            if error is None:
                raise
            raise error(str(exc), request=requests.Request(method, url)) from exc
        return _response(raw, url, started)
