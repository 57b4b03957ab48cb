"""Back-office sessions: an operator token exchanged for a session cookie.

The browser holds a random session key; the records hold its SHA-256 digest,
the CSRF token of the session's forms, when it ends (on the host's clock), and
the digest of the operator token that opened it.  A session ends at its
expiry, at sign-out, or when its operator token is no longer in the settings.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
import secrets
from dataclasses import dataclass
from typing import Any

from host.addon import settings
from host.addon.operators import is_operator
from host.framework import clock
from host.framework.environment import Environment

COOKIE_NAME = "sorvane_backoffice"
COOKIE_PATH = "/backoffice"
LIFETIME = _dt.timedelta(hours=8)


@dataclass(frozen=True)
class Session:
    id: int
    csrf_token: str
    expires_at: _dt.datetime


def digest(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _operator_still_known(operator_digest: str) -> bool:
    found = False
    for token in settings.current.operator_tokens:
        found |= hmac.compare_digest(digest(token), operator_digest or "")
    return found


def open_session(env: Environment, operator_token: str) -> tuple[str, Session] | None:
    """A new session for a valid operator token: (the key for the cookie, the session);
    None for any other token (the caller says no more than that)."""
    if not is_operator(operator_token):
        return None
    now = clock.now()
    sessions = env["backoffice.session"].sudo()
    # Ended sessions are of no use to anyone: cleared at each sign-in.
    sessions.search([("expires_at", "<=", now)]).unlink()
    key = secrets.token_urlsafe(32)
    record = sessions.create({
        "key_digest": digest(key),
        "operator_digest": digest(operator_token),
        "csrf_token": secrets.token_urlsafe(32),
        "expires_at": now + LIFETIME,
    })
    return key, Session(record.id, record.csrf_token, record.expires_at)


def find_session(env: Environment, key: str | None) -> Session | None:
    """The live session of a cookie's key, or None (no key, unknown, ended, or its
    operator token withdrawn)."""
    if not key:
        return None
    record = env["backoffice.session"].sudo().search([("key_digest", "=", digest(key))],
                                                     limit=1)
    if not record or record.expires_at <= clock.now():
        return None
    if not _operator_still_known(record.operator_digest):
        return None
    return Session(record.id, record.csrf_token, record.expires_at)


def end_session(env: Environment, session: Session) -> None:
    env["backoffice.session"].sudo().browse(session.id).exists().unlink()


def csrf_matches(session: Session, given: Any) -> bool:
    """Whether a form's CSRF token is the session's (constant-time)."""
    if not isinstance(given, str) or not given:
        return False
    return hmac.compare_digest(given.encode("utf-8"), session.csrf_token.encode("utf-8"))
