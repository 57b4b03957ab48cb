"""Counters and histograms for Prometheus, correct across gunicorn worker processes.

Under gunicorn, `serve` sets `PROMETHEUS_MULTIPROC_DIR` before any metric exists: each
worker then writes its values to files there and `/metrics` adds up every worker's
(prometheus_client's multiprocess mode).  With one process the values stay in memory.

    requests(route, status, seconds)          sorvane_http_requests_total, ..._duration_seconds
    outbound_call(service, outcome, seconds)  sorvane_outbound_calls_total, ..._duration_seconds
    conflict_retry(route)                     sorvane_conflict_retries_total
    notification(kind, outcome)               sorvane_notifications_total
    exposition() -> (body, content type)
"""

from __future__ import annotations

import logging
import os
import threading
from typing import Any

_logger = logging.getLogger(__name__)
_lock = threading.Lock()
_created: dict[str, Any] = {}

MULTIPROC_ENV = "PROMETHEUS_MULTIPROC_DIR"
LATENCY_BUCKETS = (0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0)


def _metrics() -> dict[str, Any]:
    """The metrics, made once by whichever thread of the process asks first."""
    if _created:
        return _created
    with _lock:
        if not _created:
            _created.update(_make())
    return _created


def _make() -> dict[str, Any]:
    # Imported on first use: the multiprocess switch is read when the library loads.
    from prometheus_client import Counter, Histogram

    return {
        "requests": Counter("sorvane_http_requests", "Requests answered, by route and status",
                            ["route", "status"]),
        "latency": Histogram("sorvane_http_request_duration_seconds",
                             "Time to answer a request, by route", ["route"],
                             buckets=LATENCY_BUCKETS),
        "outbound": Counter("sorvane_outbound_calls", "Calls to outside services, by outcome",
                            ["service", "outcome"]),
        "outbound_latency": Histogram("sorvane_outbound_call_duration_seconds",
                                      "Time an outside service took, by service", ["service"],
                                      buckets=LATENCY_BUCKETS),
        "retries": Counter("sorvane_conflict_retries",
                           "Requests run again after a conflict with a concurrent one",
                           ["route"]),
        "notifications": Counter("sorvane_notifications",
                                 "WeChat Pay notifications, by kind and outcome",
                                 ["kind", "outcome"]),
    }


def _recorded(record: Any) -> Any:
    """A count that cannot be kept is logged; the request it counts goes on."""

    def safe(*args: Any) -> None:
        try:
            record(_metrics(), *args)
        except Exception:
            _logger.exception("metric %s not recorded", record.__name__)

    safe.__name__ = record.__name__
    safe.__doc__ = record.__doc__
    return safe


_children: dict[tuple, Any] = {}


def _child(found: dict[str, Any], name: str, *labels: str) -> Any:
    """The metric's child for these label values, looked up once (labels() takes a lock)."""
    key = (name, *labels)
    child = _children.get(key)
    if child is None:
        child = _children[key] = found[name].labels(*labels)
    return child


_request_children: dict[tuple[str, int], tuple[Any, Any]] = {}


@_recorded
def requests(found: dict[str, Any], route: str, status: int, seconds: float) -> None:
    # routes are labels (never raw paths) and statuses few: one lookup per request
    pair = _request_children.get((route, status))
    if pair is None:
        pair = _request_children[(route, status)] = (
            _child(found, "requests", route, str(status)), _child(found, "latency", route))
    pair[0].inc()
    pair[1].observe(seconds)


@_recorded
def outbound_call(found: dict[str, Any], service: str, outcome: str, seconds: float) -> None:
    _child(found, "outbound", service, outcome).inc()
    _child(found, "outbound_latency", service).observe(seconds)


@_recorded
def conflict_retry(found: dict[str, Any], route: str) -> None:
    found["retries"].labels(route).inc()


@_recorded
def notification(found: dict[str, Any], kind: str, outcome: str) -> None:
    found["notifications"].labels(kind, outcome).inc()


def exposition() -> tuple[bytes, str]:
    from prometheus_client import CONTENT_TYPE_LATEST, REGISTRY, CollectorRegistry, generate_latest

    _metrics()
    if os.environ.get(MULTIPROC_ENV):
        from prometheus_client import multiprocess

        registry = CollectorRegistry()
        multiprocess.MultiProcessCollector(registry)
        return generate_latest(registry), CONTENT_TYPE_LATEST
    return generate_latest(REGISTRY), CONTENT_TYPE_LATEST


def worker_exited(pid: int) -> None:
    """Drop a dead worker's live gauges (its counters stay counted)."""
    if os.environ.get(MULTIPROC_ENV):
        from prometheus_client import multiprocess

        multiprocess.mark_process_dead(pid)
