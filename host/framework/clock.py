"""The one clock of the host: the record layer and the controller scripts read time here.

By default it follows the real time.  Tests freeze it (`set(dt)`) and move it
(`advance(seconds)`) instead of sleeping.  Times are naive UTC, the way the
record layer stores them.

`datetime_class` and `datetime_module` / `time_module` are stand-ins for the
standard `datetime.datetime` class and the `datetime` / `time` modules whose
"what time is it" functions read this clock; the controller modules hand them
to the scripts under the names `datetime` and `time`.  Like the mature framework,
which runs its server process in UTC, their local time is UTC whatever the
machine's time zone: a naive `datetime.now()` compares with stored record times.
"""

from __future__ import annotations

import calendar
import datetime as _dt
import threading
import time as _time
import types

_lock = threading.Lock()
_frozen: _dt.datetime | None = None  # naive UTC while frozen
_offset = 0.0  # seconds added to the real time while not frozen

_EPOCH = _dt.datetime(1970, 1, 1)


def timestamp() -> float:
    """Seconds since the epoch, as `time.time()` would give them."""
    frozen = _frozen
    if frozen is not None:
        return (frozen - _EPOCH).total_seconds()
    return _time.time() + _offset


def now() -> _dt.datetime:
    """The current time, naive UTC, with microseconds."""
    frozen = _frozen
    if frozen is not None:
        return frozen
    return _EPOCH + _dt.timedelta(seconds=_time.time() + _offset)


def is_frozen() -> bool:
    return _frozen is not None


def set(value: _dt.datetime | None) -> None:
    """Freeze the clock at `value` (naive UTC, or aware and converted); None unfreezes it."""
    global _frozen, _offset
    with _lock:
        if value is not None and value.tzinfo is not None:
            value = value.astimezone(_dt.UTC).replace(tzinfo=None)
        if value is not None and type(value) is not _dt.datetime:
            value = _dt.datetime(*value.timetuple()[:6], value.microsecond)
        _frozen = value
        _offset = 0.0


def advance(seconds: float) -> None:
    """Move the clock forward (frozen or not)."""
    global _frozen, _offset
    with _lock:
        if _frozen is not None:
            _frozen = _frozen + _dt.timedelta(seconds=seconds)
        else:
            _offset += seconds


def sleep(seconds: float) -> None:
    """Sleep for real, or just move a frozen clock forward."""
    if _frozen is not None:
        advance(seconds)
    else:
        _time.sleep(seconds)


class datetime_class(_dt.datetime):  # noqa: N801 - stands in for the stdlib class name
    """`datetime.datetime` whose now()/utcnow()/today() read the host clock."""

    @classmethod
    def now(cls, tz: _dt.tzinfo | None = None):  # type: ignore[override]
        if tz is None:
            return cls.utcnow()
        return cls.fromtimestamp(timestamp(), tz)

    @classmethod
    def utcnow(cls):  # type: ignore[override]
        value = now()
        return cls(*value.timetuple()[:6], value.microsecond)

    @classmethod
    def today(cls):  # type: ignore[override]
        return cls.utcnow()

    @classmethod
    def fromtimestamp(cls, t: float, tz: _dt.tzinfo | None = None):  # type: ignore[override]
        # local time is UTC here too, whatever the machine's time zone
        if tz is None:
            return super().fromtimestamp(t, _dt.UTC).replace(tzinfo=None)
        return super().fromtimestamp(t, tz)


def _module_copy(name: str, source: types.ModuleType) -> types.ModuleType:
    module = types.ModuleType(name, source.__doc__)
    for key, value in vars(source).items():
        if not key.startswith("__"):
            setattr(module, key, value)
    return module


datetime_module = _module_copy("datetime", _dt)
datetime_module.datetime = datetime_class

time_module = _module_copy("time", _time)


def _time_time() -> float:
    return timestamp()


def _time_time_ns() -> int:
    return int(timestamp() * 1_000_000_000)


def _time_localtime(secs: float | None = None) -> _time.struct_time:
    # local time is UTC, as in the mature framework's server process
    return _time.gmtime(timestamp() if secs is None else secs)


def _time_mktime(t: tuple | _time.struct_time) -> float:
    return float(calendar.timegm(tuple(t)))


def _time_gmtime(secs: float | None = None) -> _time.struct_time:
    return _time.gmtime(timestamp() if secs is None else secs)


def _time_strftime(fmt: str, t: tuple | _time.struct_time | None = None) -> str:
    return _time.strftime(fmt, _time_localtime() if t is None else t)


def _time_ctime(secs: float | None = None) -> str:
    return _time.asctime(_time_localtime(secs))


time_module.time = _time_time
time_module.time_ns = _time_time_ns
time_module.localtime = _time_localtime
time_module.gmtime = _time_gmtime
time_module.strftime = _time_strftime
time_module.ctime = _time_ctime
time_module.mktime = _time_mktime
time_module.timezone = time_module.altzone = 0
time_module.daylight = 0
time_module.tzname = ("UTC", "UTC")
time_module.sleep = sleep
