"""Bodies sent in chunks (no Content-Length) against the size limit, over a real socket."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
import requests

from host.framework.http import DEFAULT_MAX_BODY_BYTES

FORM = "application/x-www-form-urlencoded"


def _chunks(head: bytes, total: int) -> Iterator[bytes]:
    yield head
    sent = len(head)
    while sent < total:
        piece = min(65536, total - sent)
        yield b"x" * piece
        sent += piece


@pytest.mark.parametrize(("size", "status"), [
    (DEFAULT_MAX_BODY_BYTES + 1, 413),
    (4 * DEFAULT_MAX_BODY_BYTES, 413),
    (DEFAULT_MAX_BODY_BYTES // 2, 200),
])
def test_chunked_form_is_refused_whole_when_too_long(live_host: Any, sandbox: Any, clock: Any,
                                                      size: int, status: int) -> None:
    user = live_host.make_user(token="tok-chunks")
    product = live_host.make_product()
    coupon = live_host.make_coupon(product, code="CHUNK-1")
    # The fields come first: a reader that stopped at the limit would still find them.
    head = b"token=tok-chunks&code=CHUNK-1&padding="
    reply = requests.post(f"{live_host.url}/api/post_exchange_coupon",
                          data=_chunks(head, size), headers={"Content-Type": FORM}, timeout=30)

    assert reply.status_code == status
    live_host.env.invalidate_all()
    assert coupon.state == ("exchange" if status == 200 else "draft")
    assert coupon.tamo_user_id.id == (user.id if status == 200 else False)
