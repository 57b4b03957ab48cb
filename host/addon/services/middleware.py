"""Request forms of the ordering middleware (cities, stores, menus, login, entry page).

Payload keys are written in the order the middleware documents, since some
callers compare whole bodies.
"""

from __future__ import annotations

from typing import Any

from .envelope import EnvelopeError, unwrap

GET_CITY = "/TAMOCore.asmx/TAMO_GetCity"
GET_STORE_BY_KEYWORD = "/TAMOCore.asmx/TAMO_GetStoreByCityAndKeyWord"
GET_STORE_BY_LBS = "/TAMOCore.asmx/TAMO_GetStoreByLbs"
GET_MENU = "/TAMOCore.asmx/TAMOAPI_GetMenu"
LOGIN = "/TAMOCore.asmx/TAMO_Login"
AUTO_ORDER_ENTRY = "/tamoautoorder.aspx"


def city_payload(token: str) -> dict[str, Any]:
    return {"token": token, "ticket": "", "deviceID": ""}


def store_by_keyword_payload(
    token: str, cityname: str, gbcitycode: str, keyword: str
) -> dict[str, Any]:
    return {"token": token, "cityname": cityname, "gbcitycode": gbcitycode, "keyword": keyword}


def store_by_lbs_payload(token: str, lat: Any, lng: Any) -> dict[str, Any]:
    return {"token": token, "lat": lat, "lng": lng}


def menu_payload(
    token: str, date: str, storecode: str, ticket: str | None = None, deviceid: str | None = None
) -> dict[str, Any]:
    """Menu query; an account's query also carries its ticket and device id."""
    payload: dict[str, Any] = {"token": token, "date": date, "storecode": storecode}
    if ticket is not None or deviceid is not None:
        payload["ticket"] = ticket or ""
        payload["deviceid"] = deviceid or ""
    payload["linkid"] = ""
    return payload


def login_payload(account: str, password: str) -> dict[str, Any]:
    return {"account": account, "password": password}


def login_token(answer: Any) -> str:
    """The new token of a login answer; raises EnvelopeError on refusal."""
    data = unwrap(answer)
    token = data.get("token") if isinstance(data, dict) else None
    if not isinstance(token, str) or not token:
        raise EnvelopeError("login answer carries no token")
    return token


def with_token(payload: dict[str, Any], token: str) -> dict[str, Any]:
    """A copy of `payload` carrying `token`, keeping the key order."""
    renewed = dict(payload)
    renewed["token"] = token
    return renewed


def entry_answer(base_url: str, uuid: str) -> dict[str, Any]:
    """The entry page's answer: no envelope, a `url` whose last segment is the uuid."""
    return {"code": 0, "url": f"{base_url.rstrip('/')}/order/{uuid}"}


def uuid_from_entry_answer(answer: Any) -> str:
    """The order uuid: what follows the last "/" of the answer's `url`."""
    if not isinstance(answer, dict) or not isinstance(answer.get("url"), str):
        raise EnvelopeError("entry page answer has no url")
    return answer["url"].rsplit("/", 1)[-1]
