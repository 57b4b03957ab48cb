"""The host clock and the datetime/time stand-ins the scripts receive."""

from __future__ import annotations

import datetime as dt
import time

import pytest
import pytz

from host.framework import clock as host_clock


def test_frozen_clock_drives_every_reader(clock):
    stand_in = host_clock.datetime_module
    assert host_clock.now() == dt.datetime(2026, 3, 2, 4, 0, 0)
    assert stand_in.datetime.utcnow() == dt.datetime(2026, 3, 2, 4, 0, 0)
    assert stand_in.datetime.now(pytz.utc) == dt.datetime(2026, 3, 2, 4, 0, tzinfo=pytz.utc)
    shanghai = stand_in.datetime.now(pytz.timezone("Asia/Shanghai"))
    assert (shanghai.hour, shanghai.minute) == (12, 0)
    assert host_clock.time_module.time() == dt.datetime(2026, 3, 2, 4, tzinfo=dt.UTC).timestamp()
    assert stand_in.timedelta is dt.timedelta and stand_in.date is dt.date


def test_local_time_is_utc_whatever_the_machine_zone(clock, monkeypatch):
    monkeypatch.setenv("TZ", "Asia/Shanghai")
    time.tzset()
    try:
        assert host_clock.datetime_class.now() == dt.datetime(2026, 3, 2, 4, 0, 0)
        assert host_clock.datetime_class.today() == dt.datetime(2026, 3, 2, 4, 0, 0)
        stamp = host_clock.time_module.time()
        assert host_clock.datetime_class.fromtimestamp(stamp) == dt.datetime(2026, 3, 2, 4)
        assert host_clock.time_module.strftime("%H:%M") == "04:00"
        stamp = host_clock.time_module.time()
        assert host_clock.time_module.mktime(host_clock.time_module.localtime()) == stamp
    finally:
        monkeypatch.undo()
        time.tzset()


def test_sleep_and_advance_move_a_frozen_clock(clock):
    start = host_clock.time_module.time()
    host_clock.time_module.sleep(300)
    clock.advance(1.5)
    assert host_clock.time_module.time() - start == 301.5
    assert int(host_clock.time_module.time()) == int(start) + 301


@pytest.mark.real_clock
def test_an_unfrozen_clock_follows_real_time():
    assert not host_clock.is_frozen()
    before = dt.datetime.now(dt.UTC).replace(tzinfo=None)
    assert before - dt.timedelta(seconds=1) <= host_clock.now() <= before + dt.timedelta(seconds=5)
    assert not host_clock.is_frozen()


def test_every_test_starts_on_the_frozen_clock():
    # no fixture asked for: the autouse freeze holds all the same
    assert host_clock.now() == dt.datetime(2026, 3, 2, 4, 0, 0)


def test_an_aware_time_is_frozen_in_utc(clock):
    clock.set(dt.datetime(2026, 5, 1, 8, 0, tzinfo=dt.timezone(dt.timedelta(hours=8))))
    assert host_clock.now() == dt.datetime(2026, 5, 1, 0, 0)
