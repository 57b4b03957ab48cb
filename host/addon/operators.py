"""Who may use the back-office routes: holders of an operator token from the settings."""

from __future__ import annotations

import hmac
import os
import secrets
from pathlib import Path

from host.addon import settings

# Shorter tokens are too easy to guess for a credential that moves the merchant's money.
MIN_TOKEN_LENGTH = 16


def is_operator(token: str | None) -> bool:
    """Whether `token` is one of the configured operator tokens (constant-time compare)."""
    if not token:
        return False
    given = token.encode("utf-8")
    found = False
    # Every token is compared, so the time taken tells nothing about which one nearly matched.
    for known in settings.current.operator_tokens:
        found |= hmac.compare_digest(given, known.encode("utf-8"))
    return found


def load_or_create_token(path: str | os.PathLike[str]) -> str:
    """The operator token kept in `path`, created (random, mode 0600) when missing."""
    target = Path(path)
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(secrets.token_urlsafe(32) + "\n")
    return target.read_text(encoding="utf-8").strip()
