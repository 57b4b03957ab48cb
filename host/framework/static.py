"""Static files: a URL prefix served from one directory, read-only.

    StaticFiles("/h5/", "/path/to/host/addon/static/h5")

Only GET and HEAD; a path that leaves the directory (``..``, a backslash, a NUL, a
link pointing out) is answered 404 like a missing file.  A directory answers its
``index.html``.  Every answer carries an ETag of the file's size and modification
time and ``Cache-Control: no-cache``: the browser keeps the file and asks again each
time, and an unchanged file costs a 304 without a body.
"""

from __future__ import annotations

import mimetypes
import os
from dataclasses import dataclass

import werkzeug.wrappers

INDEX = "index.html"
# Text types are sent as UTF-8; the page's modules must be served as JavaScript.
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".json": "application/json",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".webmanifest": "application/manifest+json",
}


@dataclass(frozen=True)
class StaticFiles:
    """Files of `directory` served under the URL `prefix` (which ends with "/")."""

    prefix: str
    directory: str

    def __post_init__(self) -> None:
        if not (self.prefix.startswith("/") and self.prefix.endswith("/")):
            raise ValueError(f"a static prefix starts and ends with '/': {self.prefix!r}")
        object.__setattr__(self, "directory", os.path.realpath(self.directory))

    def covers(self, path: str) -> bool:
        return path.startswith(self.prefix) or path == self.prefix.rstrip("/")

    def file_of(self, path: str) -> str | None:
        """The file a URL path names, or None when it names nothing servable."""
        relative = path[len(self.prefix):] if path.startswith(self.prefix) else ""
        if "\\" in relative or "\x00" in relative:
            return None
        parts = [part for part in relative.split("/") if part]
        if any(part in (".", "..") or part.startswith(".") for part in parts):
            return None
        candidate = os.path.realpath(os.path.join(self.directory, *parts))
        if candidate != self.directory and not candidate.startswith(self.directory + os.sep):
            return None  # a link out of the directory
        if os.path.isdir(candidate):
            candidate = os.path.join(candidate, INDEX)
        return candidate if os.path.isfile(candidate) else None

    def serve(self, httprequest: werkzeug.wrappers.Request) -> werkzeug.wrappers.Response | None:
        """The answer for a request under the prefix; None when no file matches (the
        caller answers 404 its own way).  Methods other than GET and HEAD get a 405."""
        if httprequest.method not in ("GET", "HEAD"):
            response = werkzeug.wrappers.Response(status=405)
            response.headers["Allow"] = "GET, HEAD"
            return response
        if httprequest.path == self.prefix.rstrip("/"):
            response = werkzeug.wrappers.Response(status=301)
            response.headers["Location"] = self.prefix
            return response
        found = self.file_of(httprequest.path)
        if found is None:
            return None
        stat = os.stat(found)
        etag = f"{stat.st_size:x}-{stat.st_mtime_ns:x}"
        headers = {"Cache-Control": "no-cache", "X-Content-Type-Options": "nosniff"}
        if etag in httprequest.if_none_match:
            response = werkzeug.wrappers.Response(status=304, headers=headers)
            response.set_etag(etag)
            return response
        with open(found, "rb") as handle:
            body = handle.read()
        response = werkzeug.wrappers.Response(body, headers=headers,
                                              content_type=content_type_of(found))
        response.set_etag(etag)
        return response


def content_type_of(filename: str) -> str:
    extension = os.path.splitext(filename)[1].lower()
    known = CONTENT_TYPES.get(extension)
    if known:
        return known
    guessed, _ = mimetypes.guess_type(filename)
    return guessed or "application/octet-stream"
