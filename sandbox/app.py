"""The sandbox's WSGI application: routing, journal, faults, canned replies.

Every call to a service is written to the journal before it is answered.  A
service call then passes, in order: its delay switch, its fault switch, any
canned reply for its path, and finally the service's own handler.
"""

from __future__ import annotations

import json
import socket
import time
from collections.abc import Callable, Iterable
from typing import Any

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from werkzeug.wrappers import Request, Response

from host.addon.services import wechatpay as pay_forms

from . import autoorder, control, geocoder, images, middleware, wechat, wechat_web, wechatpay
from .config import SandboxConfig
from .replies import BadRequest, error_reply, json_reply, text_reply
from .state import SandboxState

Handler = Callable[..., Response]

SERVICE_ROUTES: dict[str, dict[tuple[str, str], Handler]] = {
    "middleware": middleware.ROUTES,
    "autoorder": autoorder.ROUTES,
    # The API host and what WeChat shows in the browser (login page, JS-SDK).
    "wechat": {**wechat.ROUTES, **wechat_web.ROUTES},
    "wechatpay": wechatpay.ROUTES,
    "map": geocoder.ROUTES,
}
# Request headers worth keeping in the journal.
JOURNAL_HEADERS = (
    "Authorization", "Content-Type", "Accept", "User-Agent", "token", "ts", "sn",
    "Wechatpay-Serial",
)
BODY_LIMIT = 4000


class Sandbox:
    def __init__(self, config: SandboxConfig | None = None) -> None:
        self.config = config or SandboxConfig.from_environ()
        self.state = SandboxState(refund_notify=self.config.refund_notify)
        self._key_file = pay_forms.KeyFile()
        self._platform_key_file = pay_forms.KeyFile()
        # What WeChat Pay's signatures take as "now"; tests set it to the host's clock.
        self.clock: Callable[[], float] = time.time

    # --- merchant key -------------------------------------------------------

    def merchant_public_key(self) -> rsa.RSAPublicKey:
        """The merchant's public key, reloaded when the key file changes."""
        return self._key_file.private_key(self.config.merchant_key_path).public_key()

    # --- platform key -------------------------------------------------------

    def platform_key(self) -> rsa.RSAPrivateKey:
        """WeChat Pay's own key, created on first use when its file is missing."""
        return self._platform_key_file.private_key(self.config.platform_key_path)

    def platform_public_pem(self) -> str:
        return (
            self.platform_key()
            .public_key()
            .public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
            )
            .decode("ascii")
        )

    def platform_headers(self, body: str) -> dict[str, str]:
        """The `Wechatpay-*` headers over `body`, as WeChat Pay signs what it sends."""
        stamp = int(self.clock()) + int(self.state.get("signature_time_offset") or 0)
        return pay_forms.platform_headers(
            self.platform_key(), self.config.platform_serial, stamp, body
        )

    # --- WSGI ---------------------------------------------------------------

    def __call__(self, environ: dict[str, Any], start_response: Callable) -> Iterable[bytes]:
        request = Request(environ)
        response = self.dispatch(request)
        return response(environ, start_response)

    def dispatch(self, request: Request) -> Response:
        service, _, rest = request.path.lstrip("/").partition("/")
        subpath = "/" + rest
        if service == "sandbox" or request.path in ("/", "/sandbox"):
            return control.handle(self, request, subpath if service == "sandbox" else "/")
        if service == "images":
            return self._serve(request, service, lambda: images.image(self, request, subpath))
        routes = SERVICE_ROUTES.get(service)
        if routes is None:
            return error_reply(f"no such service: {service}", status=404)
        handler = routes.get((request.method, subpath)) or _by_prefix(
            routes, request.method, subpath
        )
        if handler is None:
            known = {path for _, path in routes}
            if subpath in known:
                return error_reply("method not allowed", status=405)
            return error_reply(f"no such path: {request.path}", status=404)
        return self._serve(request, service, lambda: handler(self, request))

    def _serve(self, request: Request, service: str, answer: Callable[[], Response]) -> Response:
        entry = self.state.record(_journal_entry(request, service))
        delay = self.state.get(f"{service}_delay")
        if delay:
            arrived_in = self.state.generation
            time.sleep(delay)
            if self.state.generation != arrived_in:
                # The caller gave up long ago and the switches were reset since: a late
                # call must not use up a fault meant for the calls that come after it.
                return error_reply("the sandbox was reset while this call waited", status=503)
        fault = self._fault(request, service)
        response = fault or self._canned(request.path)
        if response is None:
            try:
                response = answer()
            except BadRequest as refusal:
                response = refusal.reply
        if service == "wechatpay" and fault is None:
            # WeChat Pay signs every answer it gives, refusals included.
            response.headers.update(self.platform_headers(response.get_data(as_text=True)))
        entry["status"] = response.status_code
        return response

    def _fault(self, request: Request, service: str) -> Response | None:
        fault = self.state.take_fault(service)
        if fault is None:
            return None
        if fault == "http500":
            return text_reply("Internal Server Error", status=500, content_type="text/html")
        if fault == "not_json":
            return text_reply("<html><body>Service Unavailable</body></html>", 200, "text/html")
        if fault == "no_envelope":
            return json_reply({"Message": "服务暂时不可用"})
        # "drop": close the connection without an answer.
        environ = request.environ
        sock = environ.get("werkzeug.socket") or environ.get("gunicorn.socket")
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return Response(b"", status=500)

    def _canned(self, path: str) -> Response | None:
        reply = self.state.take_reply(path)
        if reply is None:
            return None
        status = int(reply.get("status", 200))
        if "json" in reply:
            return json_reply(reply["json"], status=status)
        return text_reply(
            str(reply.get("body", "")), status, reply.get("content_type", "text/plain")
        )


def _by_prefix(
    routes: dict[tuple[str, str], Handler], method: str, subpath: str
) -> Handler | None:
    """A route declared with a trailing "/" serves one more path segment; a "*"
    segment in a route stands for any one segment."""
    for (route_method, path), handler in routes.items():
        if route_method != method:
            continue
        if "*" in path:
            head, _, tail = path.partition("*")
            if subpath.startswith(head) and subpath.endswith(tail):
                middle = subpath[len(head):len(subpath) - len(tail)]
                if middle and "/" not in middle:
                    return handler
            continue
        if not path.endswith("/") or not subpath.startswith(path):
            continue
        rest = subpath[len(path):]
        if rest and "/" not in rest:
            return handler
    return None


def _journal_entry(request: Request, service: str) -> dict[str, Any]:
    text = request.get_data(as_text=True)
    try:
        body: Any = json.loads(text) if text else None
        raw = None
    except ValueError:
        body, raw = None, text[:BODY_LIMIT]
    return {
        "service": service,
        "method": request.method,
        "path": request.path,
        "query": request.args.to_dict(),
        "json": body,
        "body": raw,
        "headers": {k: request.headers[k] for k in JOURNAL_HEADERS if k in request.headers},
        "status": None,
    }


def create_app(config: SandboxConfig | None = None) -> Sandbox:
    return Sandbox(config)
