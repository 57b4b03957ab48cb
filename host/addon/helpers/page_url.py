"""Which page address the JS-SDK configuration may sign.

WeChat checks the signature against the address the page is really at, and after
the login redirect that address carries `code` and `state`.  The page sends it;
only an address on the configured page's origin, at the page itself or beside it in
its folder, is signed, so that no other site can borrow the account's JS-SDK.
"""

from __future__ import annotations

from urllib.parse import urlsplit

from host.addon import settings

# Longer addresses are refused outright (WeChat's own limit is far below this).
MAX_URL_LENGTH = 2048


def _origin(parts) -> tuple[str, str, int | None]:
    try:
        port = parts.port
    except ValueError:
        port = -1  # a port that is not a number never matches
    default = {"http": 80, "https": 443}.get(parts.scheme)
    return parts.scheme, (parts.hostname or ""), port or default


def page_url_to_sign(sent: object) -> str | None:
    """The address to sign: the configured page's when none is sent, the sent one when it
    lies on the page's origin and path, else None (refused)."""
    configured = settings.current.frontend_page_url
    if sent is None or sent == "":
        return configured
    if not isinstance(sent, str) or len(sent) > MAX_URL_LENGTH:
        return None
    if any(ord(char) < 0x21 or ord(char) == 0x7F for char in sent) or "#" in sent:
        return None
    page, asked = urlsplit(configured), urlsplit(sent)
    if asked.username is not None or asked.password is not None:
        return None
    if _origin(asked) != _origin(page):
        return None
    folder = page.path.rsplit("/", 1)[0] + "/"
    if asked.path != page.path and not (asked.path.startswith(folder)
                                        and ".." not in asked.path.split("/")):
        return None
    return sent
