"""The web layer, with the public names of the mature framework's `http` module.

    from host.framework import http

    class Hello(http.Controller):
        @http.route('/api/hello', auth='public', cors='*', csrf=False, methods=['POST'])
        def hello(self, **post):
            name = post['name']                                  # form or query field
            http.request.env['ir.config_parameter'].sudo().set_param('last', name)
            return http.Response(json.dumps({'hello': name}), content_type='application/json')

    app = http.Application(database, [Hello])                   # a WSGI application

Classes are served only when given to an Application (the loaders make a new class
per call, so nothing registers itself).  One request is one database transaction:
committed when the route returns, rolled back when it raises.  See `Application`
for the answers the layer gives by itself.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import io
import json
import logging
import random
import threading
import time
import urllib.parse
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import werkzeug.datastructures
import werkzeug.exceptions
import werkzeug.routing
import werkzeug.sansio.utils
import werkzeug.urls  # noqa: F401 - registers the "werkzeug.url_quote" decoding error handler
import werkzeug.wrappers

from host.framework.db.base import Database
from host.framework.db.errors import IntegrityError, RetryableError
from host.framework.environment import Environment
from host.framework.exceptions import UserError
from host.framework.logs import (
    REQUEST_ID_ENVIRON_KEY,
    REQUEST_ID_HEADER,
    enter_request,
    leave_request,
    request_id_from,
)
from host.framework.static import StaticFiles

_logger = logging.getLogger(__name__)
_access_logger = logging.getLogger("sorvane.access")

MAX_TRIES_ON_CONCURRENCY_FAILURE = 5
RETRY_PAUSE_BASE = 0.05  # seconds; the pause before try n+1 is at most base * 2**n
DEFAULT_MAX_BODY_BYTES = 1024 * 1024
CORS_MAX_AGE = 60 * 60 * 24
CORS_ALLOW_HEADERS = "Origin, X-Requested-With, Content-Type, Accept, Authorization"
# Routes open to anyone; every other `auth` value needs an operator credential.
PUBLIC_AUTH = frozenset({"public", "none"})
UNAUTHORIZED_MESSAGE = "未授权：需要后台操作员凭证"
INCOMPLETE_BODY_MESSAGE = "请求体不完整"
FORM_URLENCODED = "application/x-www-form-urlencoded"

# Given the bearer token of a request (None without one): whether it is an operator's.
OperatorCheck = Callable[[str | None], bool]


def bearer_token(httprequest: werkzeug.wrappers.Request) -> str | None:
    """The token of an `Authorization: Bearer <token>` header, or None."""
    scheme, _, token = httprequest.headers.get("Authorization", "").partition(" ")
    token = token.strip()
    if scheme.lower() != "bearer" or not token:
        return None
    return token


class IncompleteBody(Exception):
    """The client sent less than it announced, or a chunked body that does not parse."""


def _declared_length(environ: dict) -> int | None:
    """The body's announced length (None for a chunked body or none announced), as
    werkzeug reads it, without building the request's header view."""
    length = environ.get("CONTENT_LENGTH")
    if (length and length.isascii() and length.isdigit()
            and environ.get("HTTP_TRANSFER_ENCODING") is None):
        return int(length)  # the common case: werkzeug's strict reading gives the same
    return werkzeug.sansio.utils.get_content_length(
        http_content_length=environ.get("CONTENT_LENGTH"),
        http_transfer_encoding=environ.get("HTTP_TRANSFER_ENCODING"))


def read_whole_body(httprequest: werkzeug.wrappers.Request, limit: int) -> bytes:
    """The whole request body, kept for `httprequest.data`; raises IncompleteBody or 413.

    A client that closes early leaves a shorter body than its Content-Length; the
    route must never run on that part.
    """
    environ = httprequest.environ
    declared = _declared_length(environ)
    if declared is not None and declared > limit:
        raise werkzeug.exceptions.RequestEntityTooLarge()
    try:
        if declared is not None and "_cached_data" not in httprequest.__dict__:
            # The announced length read straight from the server's stream (what werkzeug's
            # limited stream would do, less its wrapping); the request keeps it as its data.
            data = environ["wsgi.input"].read(declared) if declared else b""
            httprequest._cached_data = data
            httprequest.__dict__["stream"] = io.BytesIO()  # read to its end, as after get_data
        else:
            data = httprequest.get_data(cache=True)
    except werkzeug.exceptions.RequestEntityTooLarge:
        raise
    except Exception as exc:  # the server's reader: a cut connection, a broken chunk
        raise IncompleteBody(f"{type(exc).__name__}: {exc}") from exc
    if len(data) > limit:
        raise werkzeug.exceptions.RequestEntityTooLarge()
    if declared is not None and len(data) != declared:
        raise IncompleteBody(f"{len(data)} of {declared} bytes")
    return data


def _urlencoded_fields(environ: dict, body: bytes) -> dict[str, str] | None:
    """The first value of each field of a url-encoded form body, parsed as werkzeug's form
    parser does (a body that is not UTF-8 has no fields); None for any other body.
    `httprequest.form` stays werkzeug's, parsed from the same body if a route asks."""
    content_type = environ.get("CONTENT_TYPE")
    if not content_type or content_type.partition(";")[0].strip().lower() != FORM_URLENCODED:
        return None
    fields: dict[str, str] = {}
    if body.isascii() and b"%" not in body and b"+" not in body:
        # nothing escaped (a token, an id, a code): what parse_qsl gives, without its
        # unquoting of each part
        for part in body.decode("ascii").split("&"):
            if part:
                name, _, value = part.partition("=")
                fields.setdefault(name, value)
        return fields
    try:
        pairs = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True,
                                       errors="werkzeug.url_quote")
    except ValueError:
        return {}
    for name, value in pairs:
        fields.setdefault(name, value)
    return fields


class Controller:
    """Base class of controllers; routes are its methods decorated with `route`."""


class Response(werkzeug.wrappers.Response):
    """`Response(data, content_type=..., status=200, headers=...)`; default text/html."""

    default_mimetype = "text/html"

    def __init__(self, response: Any = None, status: Any = None, headers: Any = None,
                 mimetype: str | None = None, content_type: str | None = None,
                 direct_passthrough: bool = False) -> None:
        if (type(response) is str and content_type is not None and status is None
                and headers is None and mimetype is None and not direct_passthrough
                and self.automatically_set_content_length):
            # a route's common reply, a text and its content type (every JSON answer):
            # what werkzeug's constructor makes of it, less the steps for other cases
            body = response.encode()
            self.headers = werkzeug.datastructures.Headers()
            self.headers.add("Content-Type", content_type)
            self.headers.add("Content-Length", str(len(body)))
            self.status = self.default_status
            self.direct_passthrough = False
            self._on_close: list[Callable[[], Any]] = []
            self.response = [body]
            return
        super().__init__(response, status, headers, mimetype, content_type, direct_passthrough)

    @classmethod
    def load(cls, result: Any, fname: str = "<function>") -> Response:
        """Turn what a route returned into a response (None gives an empty 200)."""
        if isinstance(result, Response):
            return result
        if isinstance(result, werkzeug.exceptions.HTTPException):
            raise result
        if isinstance(result, werkzeug.wrappers.Response):
            return cls.force_type(result)
        if isinstance(result, (bytes, str, type(None))):
            return cls(result)
        raise TypeError(f"{fname} returns an invalid value: {type(result).__name__}")


def json_error(status: int, message: str, headers: Iterable | None = None) -> Response:
    """What the layer answers by itself: `{"code": status, "message": ...}` with that status."""
    body = json.dumps({"code": status, "message": message})
    return Response(body, status=status, headers=headers, content_type="application/json")


ERROR_MESSAGES = {
    400: "请求有误",
    401: UNAUTHORIZED_MESSAGE,
    404: "接口不存在",
    405: "请求方法不允许",
    413: "请求体过大",
    500: "服务器内部错误",
    503: "服务暂不可用：数据库无响应",
}


# Headers werkzeug rewrites on the way out (made absolute URLs): a reply with one of
# them takes werkzeug's general path.
_REWRITTEN_HEADERS = frozenset({"location", "content-location"})
# Reply classes whose instances carry nothing beyond status, headers and body.
_PLAIN_RESPONSES = (Response, werkzeug.wrappers.Response)


def send(response: werkzeug.wrappers.Response, environ: dict,
         start_response: Callable) -> Iterable[bytes]:
    """Start the reply and give its body to the server.

    A 200 whose body is one bytes object in memory with its Content-Length set (every
    JSON answer) goes out as it stands: werkzeug's general path would copy its headers
    and wrap its body only to handle what such a reply cannot need (a HEAD request, a
    body to measure or stream, a location to rewrite, code to run at its end).
    """
    body = response.response
    if (type(response) in _PLAIN_RESPONSES and response.status_code == 200
            and type(body) is list and len(body) == 1 and type(body[0]) is bytes
            and environ.get("REQUEST_METHOD") != "HEAD" and not response._on_close):
        headers = response.headers.to_wsgi_list()
        has_length = False
        for name, _ in headers:
            lowered = name.lower()
            if lowered in _REWRITTEN_HEADERS:
                break
            if lowered == "content-length":
                has_length = True
        else:
            if has_length:
                start_response(response.status, headers)
                return body
    return response(environ, start_response)


def _error_of(exc: werkzeug.exceptions.HTTPException) -> werkzeug.wrappers.Response:
    """A werkzeug HTTP error as a JSON answer (a route may raise one, e.g. NotFound)."""
    code = exc.code or 500
    if code < 400:
        return exc.get_response()
    headers = [(k, v) for k, v in exc.get_headers() if k.lower() == "allow"]
    return json_error(code, ERROR_MESSAGES.get(code) or exc.name + ".", headers)


def _filter_kwargs(endpoint: Callable) -> Callable[[dict], dict]:
    """Keep only the keyword arguments the endpoint takes (all if it takes **kwargs)."""
    parameters = inspect.signature(endpoint).parameters.values()
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters):
        return lambda params: params
    accepted = {p.name for p in parameters
                if p.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD,
                              inspect.Parameter.KEYWORD_ONLY)}
    return lambda params: {k: v for k, v in params.items() if k in accepted}


def route(route: str | list[str] | None = None, **routing: Any) -> Callable:
    """Declare a route: `route('/api/x', auth='public', cors='*', csrf=False, methods=['POST'])`.

    The options stay on the function as `routing` (and `original_routing`), so a
    decorator stacked on top with `functools.wraps` keeps them.  `readonly=True`: the
    route only reads, and runs without a transaction (each statement sees what is
    committed when it runs; a statement that writes fails the request).
    """

    def decorator(endpoint: Callable) -> Callable:
        options = dict(routing)
        options.setdefault("type", "http")
        if "method" in options:  # a frequent slip, as the mature framework tolerates it
            options["methods"] = options.pop("method")
        if route:
            options["routes"] = route if isinstance(route, list) else [route]
        options.setdefault("routes", [])
        methods = options.get("methods")
        if methods is not None:
            options["methods"] = [m.upper() for m in methods]
        select = _filter_kwargs(endpoint)

        @functools.wraps(endpoint)
        def route_wrapper(self: Any, *args: Any, **params: Any) -> Any:
            return endpoint(self, *args, **select(params))

        route_wrapper.routing = options
        route_wrapper.original_routing = options
        route_wrapper.original_endpoint = endpoint
        return route_wrapper

    return decorator


class Request:
    """The request being served on this thread: `env`, `httprequest`, `params`, and any
    attribute a route or decorator sets (for example `tamo_user_id`).

    `memo` is one dict shared by every try of the same request: what a route
    learnt from outside that must not be asked twice (a single-use code) is
    kept there when a conflict runs the request again.
    """

    def __init__(self, httprequest: werkzeug.wrappers.Request, env: Environment,
                 params: dict[str, Any], memo: dict[str, Any] | None = None) -> None:
        self.httprequest = httprequest
        self.env = env
        self.params = params
        self.memo = memo if memo is not None else {}

    @property
    def cr(self) -> Any:
        return self.env.cr

    def make_response(self, data: Any, headers: Iterable | None = None,
                      cookies: dict | None = None, status: int = 200) -> Response:
        response = Response(data, status=status, headers=headers)
        for key, value in (cookies or {}).items():
            response.set_cookie(key, value)
        return response

    def make_json_response(self, data: Any, headers: Iterable | None = None,
                           cookies: dict | None = None, status: int = 200) -> Response:
        response = self.make_response(json.dumps(data), headers, cookies, status)
        response.mimetype = "application/json"
        return response

    def not_found(self, description: str | None = None) -> werkzeug.exceptions.NotFound:
        return werkzeug.exceptions.NotFound(description)


_state = threading.local()


def current_request() -> Request | None:
    return getattr(_state, "request", None)


def _bind(value: Request | None) -> None:
    _state.request = value


# The path of a job's stand-in request (no HTTP request behind it).
JOB_PATH = "/job"


@contextlib.contextmanager
def job_request(env: Environment) -> Iterator[Request]:
    """Run code that is not serving a request (a job) as if it were, on `env`:
    helpers that reach for `http.request.env` find it.  No HTTP request behind it."""
    previous = current_request()
    job = Request(werkzeug.wrappers.Request({"REQUEST_METHOD": "POST", "PATH_INFO": JOB_PATH}),
                  env, {})
    _bind(job)
    try:
        yield job
    finally:
        _bind(previous)


class _RequestProxy:
    """`http.request`: reads and writes go to the request of the current thread."""

    __slots__ = ()

    def __getattr__(self, name: str) -> Any:
        current = getattr(_state, "request", None)
        if current is None:
            raise RuntimeError("no request is being served on this thread")
        return getattr(current, name)

    def __setattr__(self, name: str, value: Any) -> None:
        current = getattr(_state, "request", None)
        if current is None:
            raise RuntimeError("no request is being served on this thread")
        setattr(current, name, value)

    def __bool__(self) -> bool:
        return getattr(_state, "request", None) is not None

    def __repr__(self) -> str:
        return f"<request proxy to {current_request()!r}>"


request: Any = _RequestProxy()


class _Endpoint:
    __slots__ = ("allowed_methods", "cors", "function", "methods", "operator_only", "readonly",
                 "routing", "select")

    def __init__(self, function: Callable, routing: dict[str, Any]) -> None:
        self.function = function
        self.select = _filter_kwargs(function)
        self.routing = routing
        methods = routing.get("methods")
        self.methods = frozenset(methods) if methods else None
        self.cors = routing.get("cors")
        self.operator_only = routing.get("auth", "user") not in PUBLIC_AUTH
        self.readonly = bool(routing.get("readonly"))
        self.allowed_methods = ", ".join(sorted(self.methods)) if self.methods else "GET, POST"

    def allowed(self) -> str:
        return self.allowed_methods


def _routing_of(function: Any) -> dict[str, Any] | None:
    while function is not None:
        routing = getattr(function, "routing", None)
        if isinstance(routing, dict):
            return routing
        function = getattr(function, "__wrapped__", None)
    return None


def _rollback(cr: Any) -> None:
    try:
        cr.rollback()
    except Exception:  # a broken connection: close() throws it away
        _logger.warning("rollback failed", exc_info=True)


class Application:
    """WSGI application serving the routes of the given controller classes.

    Answers it gives by itself, before any route runs: 404 for an unknown path,
    405 for a method the route does not take, 204 for a CORS preflight (OPTIONS)
    on a route declared with `cors`, 401 for a route declared `auth='user'` (it
    acts for the merchant) when `operator_check` does not accept the request's
    bearer token, 413 for a body over `max_body_bytes`, 400 for a body shorter
    than its Content-Length or a broken chunked body.  401 and 400 carry a JSON
    body `{"code": ..., "message": ...}`.
    Then the route runs in a transaction; when it raises, the transaction is
    rolled back, the traceback logged, and the answer is a bare 500 (400 when a
    constraint or a required field refused the change).  On a serialization
    failure, deadlock, unavailable lock or SQLite busy, the whole request runs
    again after a short random pause, up to five tries in all.
    """

    def __init__(self, database: Database, controllers: Iterable[type],
                 max_body_bytes: int | None = None,
                 operator_check: OperatorCheck | None = None,
                 static_files: Iterable[StaticFiles] = ()) -> None:
        self.database = database
        # Read-only files under URL prefixes (a page and its scripts), served before any route.
        self.static_files = tuple(static_files)
        self.max_body_bytes = max_body_bytes or DEFAULT_MAX_BODY_BYTES
        # Without a check no operator is known: every operator route answers 401.
        self.operator_check = operator_check or (lambda token: False)
        self.static: dict[str, _Endpoint] = {}
        rules: list[werkzeug.routing.Rule] = []
        self.endpoints: list[_Endpoint] = []
        for cls in controllers:
            instance = cls()
            for name in dir(cls):
                if name.startswith("__"):
                    continue
                member = getattr(instance, name, None)
                if not callable(member):
                    continue
                # an override without its own route keeps the route of the method it overrides
                routing = next((found for klass in cls.__mro__ if name in vars(klass)
                                for found in [_routing_of(vars(klass)[name])] if found), None)
                if routing is None:
                    continue
                endpoint = _Endpoint(member, routing)
                self.endpoints.append(endpoint)
                for path in routing.get("routes", []):
                    if "<" in path:
                        rules.append(werkzeug.routing.Rule(path, endpoint=endpoint))
                    else:
                        if path in self.static:
                            _logger.warning("route %s declared twice; the last one is served",
                                            path)
                        self.static[path] = endpoint
        self.rules = werkzeug.routing.Map(rules)
        # the label of each plain route, known before any request (see `route_of`)
        self.route_labels = {path: path for path in self.static
                             if not any(mount.covers(path) for mount in self.static_files)}

    def routes(self) -> list[str]:
        return sorted(self.static) + [rule.rule for rule in self.rules.iter_rules()]

    def _match(self, path: str) -> tuple[_Endpoint | None, dict[str, Any]]:
        endpoint = self.static.get(path)
        if endpoint is not None:
            return endpoint, {}
        if not self.rules._rules:
            return None, {}
        try:
            found, args = self.rules.bind("localhost").match(path, method=None)
        except werkzeug.exceptions.HTTPException:
            return None, {}
        return found, args

    def __call__(self, environ: dict, start_response: Callable) -> Iterable[bytes]:
        started = time.perf_counter()
        httprequest = werkzeug.wrappers.Request(environ)
        # One byte past the limit: a chunked body (no Content-Length) that is too long
        # must be seen as too long, not silently cut to the limit by the reader.
        httprequest.max_content_length = self.max_body_bytes + 1
        request_id = request_id_from(environ.get(REQUEST_ID_ENVIRON_KEY))
        context = enter_request(request_id)
        try:
            try:
                response = self.handle(httprequest)
            except Exception:  # a fault outside any route: still a JSON answer
                _logger.exception("%s: request failed", httprequest.path)
                response = json_error(500, ERROR_MESSAGES[500])
            response.headers[REQUEST_ID_HEADER] = request_id
            self.after_request(httprequest, response, time.perf_counter() - started)
        finally:
            leave_request(context)
        return send(response, environ, start_response)

    def route_of(self, path: str) -> str:
        """The route a path is served by, as a label (unknown paths share one)."""
        label = self.route_labels.get(path)
        if label is not None:
            return label
        for mount in self.static_files:
            if mount.covers(path):
                return mount.prefix
        endpoint, _ = self._match(path)
        if endpoint is None:
            return "<unknown>"
        return path if path in self.static else "<pattern>"

    def after_request(self, httprequest: werkzeug.wrappers.Request,
                      response: werkzeug.wrappers.Response, seconds: float) -> None:
        """One access line per request (subclasses add metrics)."""
        if not _access_logger.isEnabledFor(logging.INFO):
            return
        route = self.route_of(httprequest.path)
        _access_logger.info(
            "%s %s %d %.1f ms", httprequest.method, route, response.status_code,
            seconds * 1000.0,
            extra={"method": httprequest.method, "route": route,
                   "status": response.status_code, "duration_ms": round(seconds * 1000.0, 1)})

    def on_conflict_retry(self, httprequest: werkzeug.wrappers.Request) -> None:
        """Called before a request runs again after a conflict (subclasses count them)."""

    def check_request(self, endpoint: _Endpoint, httprequest: werkzeug.wrappers.Request,
                      params: dict[str, Any]) -> werkzeug.wrappers.Response | None:
        """A refusal before the route runs, or None to serve it (subclasses check inputs)."""
        return None

    def handle(self, httprequest: werkzeug.wrappers.Request) -> werkzeug.wrappers.Response:
        for mount in self.static_files:
            if mount.covers(httprequest.path):
                return mount.serve(httprequest) or json_error(404, ERROR_MESSAGES[404])
        endpoint, path_args = self._match(httprequest.path)
        if endpoint is None:
            return json_error(404, ERROR_MESSAGES[404])
        method = httprequest.method
        if method == "OPTIONS" and endpoint.cors:
            response = Response(status=204)
            self._cors(response, endpoint)
            response.headers["Access-Control-Max-Age"] = str(CORS_MAX_AGE)
            response.headers["Access-Control-Allow-Headers"] = CORS_ALLOW_HEADERS
            return response
        if endpoint.methods is not None and method not in endpoint.methods:
            error = werkzeug.exceptions.MethodNotAllowed(valid_methods=sorted(endpoint.methods))
            return self._cors(_error_of(error), endpoint)
        if endpoint.operator_only and not self._operator(httprequest):
            _logger.warning("%s: refused, no operator credential", httprequest.path)
            refusal = json_error(401, UNAUTHORIZED_MESSAGE)
            refusal.headers["WWW-Authenticate"] = "Bearer"
            return self._cors(refusal, endpoint)
        try:
            body = read_whole_body(httprequest, self.max_body_bytes)
            params: dict[str, Any] = {}
            environ = httprequest.environ
            if environ.get("QUERY_STRING"):  # most requests have none to parse
                params.update(httprequest.args.items())
            fields = _urlencoded_fields(environ, body)
            if fields is None:  # multipart, JSON, ...: werkzeug's parsers
                params.update(httprequest.form.items())
                params.update(httprequest.files.items())
            else:
                params.update(fields)
        except IncompleteBody as exc:
            _logger.warning("%s: incomplete request body (%s), not served", httprequest.path, exc)
            return self._cors(json_error(400, INCOMPLETE_BODY_MESSAGE), endpoint)
        except werkzeug.exceptions.HTTPException as exc:
            return self._cors(_error_of(exc), endpoint)
        params.update(path_args)
        refusal = self.check_request(endpoint, httprequest, params)
        if refusal is not None:
            return self._cors(refusal, endpoint)
        return self._cors(self._serve(endpoint, httprequest, params), endpoint)

    def _operator(self, httprequest: werkzeug.wrappers.Request) -> bool:
        try:
            return bool(self.operator_check(bearer_token(httprequest)))
        except Exception:
            _logger.exception("%s: the operator check failed", httprequest.path)
            return False

    @staticmethod
    def _cors(response: werkzeug.wrappers.Response, endpoint: _Endpoint) -> Any:
        if endpoint.cors:
            headers = response.headers
            headers["Access-Control-Allow-Origin"] = endpoint.cors
            headers["Access-Control-Allow-Methods"] = endpoint.allowed_methods
        return response

    def _serve(self, endpoint: _Endpoint, httprequest: werkzeug.wrappers.Request,
               params: dict[str, Any]) -> werkzeug.wrappers.Response:
        memo: dict[str, Any] = {}
        for attempt in range(1, MAX_TRIES_ON_CONCURRENCY_FAILURE + 1):
            try:
                cr = self.database.cursor(readonly=endpoint.readonly)
            except Exception:
                _logger.exception("%s: no database connection", httprequest.path)
                return json_error(503, ERROR_MESSAGES[503])
            if attempt > 1:
                cr.prefer_write_lock()
            _bind(Request(httprequest, Environment(cr), dict(params), memo))
            try:
                result = endpoint.function(**endpoint.select(params))
                response = Response.load(result, endpoint.function.__name__)
                cr.commit()
                return response
            except RetryableError as exc:
                _rollback(cr)
                if attempt == MAX_TRIES_ON_CONCURRENCY_FAILURE:
                    _logger.error("%s: concurrency failure, giving up after %d tries: %s",
                                  httprequest.path, attempt, exc)
                    return json_error(500, ERROR_MESSAGES[500])
                # Growing pauses let a slow winner (a loaded machine) finish first;
                # the worst case over all tries stays near one and a half seconds.
                pause = random.uniform(0.0, RETRY_PAUSE_BASE * 2 ** attempt)
                self.on_conflict_retry(httprequest)
                _logger.info("%s: concurrency failure (%s), try %d of %d in %.3f s",
                             httprequest.path, exc, attempt + 1,
                             MAX_TRIES_ON_CONCURRENCY_FAILURE, pause)
                time.sleep(pause)
            except werkzeug.exceptions.HTTPException as exc:
                _rollback(cr)
                return _error_of(exc)
            except (IntegrityError, UserError) as exc:
                _rollback(cr)
                _logger.warning("%s: change refused by a constraint: %s", httprequest.path, exc)
                return json_error(
                    400, "修改被拒绝：有值重复或缺失")
            except Exception:
                _rollback(cr)
                _logger.exception("%s: request failed", httprequest.path)
                return json_error(500, ERROR_MESSAGES[500])
            finally:
                _bind(None)
                cr.close()
        raise AssertionError("unreachable")
