"""The image host: a small solid-colour PNG for any path."""

from __future__ import annotations

import hashlib
import struct
import zlib
from typing import TYPE_CHECKING

from werkzeug.wrappers import Request, Response

if TYPE_CHECKING:
    from .app import Sandbox

SIZE = 8


def _chunk(kind: bytes, payload: bytes) -> bytes:
    crc = zlib.crc32(kind + payload) & 0xFFFFFFFF
    return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", crc)


def png_for(path: str) -> bytes:
    """The same path always gives the same picture."""
    red, green, blue = hashlib.md5(path.encode("utf-8")).digest()[:3]
    row = b"\x00" + bytes((red, green, blue)) * SIZE
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + _chunk(b"IHDR", header)
        + _chunk(b"IDAT", zlib.compress(row * SIZE))
        + _chunk(b"IEND", b"")
    )


def image(sandbox: Sandbox, request: Request, path: str) -> Response:
    if not path.strip("/"):
        return Response(b"not found", status=404, content_type="text/plain")
    return Response(png_for(path), content_type="image/png")
