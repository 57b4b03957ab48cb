"""Settings the operator owns: the WeChat account record, middleware accounts, keyword lists.

Secrets (the app secret, an account's ticket) are never sent to the browser:
the page says whether one is set, and an empty field on saving keeps it.
"""

from __future__ import annotations

import re
from typing import Any

from host.addon.backoffice import pages
from host.addon.helpers.api_log import forget_secrets
from host.addon.models.config import WXAPI
from host.framework import http

SETTINGS_PATH = pages.BASE + "/settings"
APP_ID = re.compile(r"wx[0-9A-Za-z]{16}")
APP_SECRET = re.compile(r"[0-9A-Za-z]{32}")
TOKEN_TEXT = re.compile(r"[!-~]{1,128}")  # printable ASCII, no blanks
LIST_NAME = re.compile(r"[A-Za-z0-9_]{1,64}")
KEYWORD_SPLIT = re.compile(r"[,，、\n\r]+")
MAX_NAME = 64
MAX_KEYWORD = 20
MAX_KEYWORDS = 100


class Invalid(Exception):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _text(params: dict[str, Any], name: str) -> str:
    return str(params.get(name) or "").strip()


def _secret(params: dict[str, Any], name: str, pattern: re.Pattern[str], message: str,
            required: bool) -> str | None:
    """A new secret from the form, or None to keep the stored one (an empty field)."""
    value = _text(params, name)
    if not value:
        if required:
            raise Invalid(message)
        return None
    if not pattern.fullmatch(value):
        raise Invalid(message)
    return value


def wxapi_values(params: dict[str, Any], creating: bool) -> dict[str, Any]:
    app_id = _text(params, "app_id")
    if not APP_ID.fullmatch(app_id):
        raise Invalid("AppID 格式有误（wx 加 16 位字母或数字）")
    values: dict[str, Any] = {"app_id": app_id}
    secret = _secret(params, "secret", APP_SECRET, "AppSecret 格式有误（32 位字母或数字）",
                     creating)
    if secret is not None:
        values["secret"] = secret
    return values


def account_values(params: dict[str, Any], creating: bool) -> dict[str, Any]:
    name = _text(params, "name")
    if not name or len(name) > MAX_NAME:
        raise Invalid(f"账号名称不能为空（最多{MAX_NAME}字）")
    deviceid = _text(params, "deviceid")
    if not TOKEN_TEXT.fullmatch(deviceid):
        raise Invalid("设备号格式有误（不含空白，最多128个字符）")
    values: dict[str, Any] = {"name": name, "deviceid": deviceid,
                              "effective": params.get("effective") == "1"}
    ticket = _secret(params, "ticket", TOKEN_TEXT, "票据格式有误（不含空白，最多128个字符）",
                     creating)
    if ticket is not None:
        values["ticket"] = ticket
    return values


def keyword_values(params: dict[str, Any]) -> dict[str, Any]:
    name = _text(params, "name")
    if not LIST_NAME.fullmatch(name):
        raise Invalid("列表名称格式有误（字母、数字或下划线）")
    words = [word.strip() for word in KEYWORD_SPLIT.split(str(params.get("keyword") or ""))]
    words = list(dict.fromkeys(word for word in words if word))
    if len(words) > MAX_KEYWORDS:
        raise Invalid(f"关键词过多（最多{MAX_KEYWORDS}个）")
    if any(len(word) > MAX_KEYWORD for word in words):
        raise Invalid(f"关键词过长（每个最多{MAX_KEYWORD}字）")
    # The page splits the list on the full-width comma only.
    return {"name": name, "keyword": "，".join(words)}


def _record(model: str, record_id: Any) -> Any:
    if record_id is None:
        return http.request.env[model].sudo().browse()
    try:
        record = http.request.env[model].sudo().browse(int(record_id)).exists()
    except (TypeError, ValueError):  # a form field of that name, not the path's number
        record = None
    if not record:
        raise Invalid("记录不存在")
    return record


def _write_or_create(record: Any, values: dict[str, Any]) -> None:
    """Save a form's values on `record`, or as a new record when it is empty."""
    if record:
        record.write(values)
    else:
        record.create(values)


class BackofficeSettings(http.Controller):
    @pages.page(SETTINGS_PATH)
    def settings_page(self, **params: Any) -> Any:
        env = http.request.env
        return pages.render("settings.html",
                            wxapi=env["api.config"].sudo().get_wxapi(),
                            accounts=env["account.config"].sudo().search([], order="id"),
                            keywords=env["keyword.config"].sudo().search([], order="id"))

    @pages.page(SETTINGS_PATH + "/wxapi", methods=("POST",))
    def save_wxapi(self, **params: Any) -> Any:
        configs = http.request.env["api.config"].sudo()
        record = configs.get_wxapi()
        try:
            values = wxapi_values(params, creating=not record)
        except Invalid as invalid:
            return pages.redirect(SETTINGS_PATH, error=invalid.message)
        if record:
            record.write(values)
        else:
            configs.create({"name": WXAPI, **values})
        # The API log's redaction must learn the new secret at once.
        forget_secrets()
        return pages.redirect(SETTINGS_PATH, notice="公众号设置已保存")

    @pages.page([SETTINGS_PATH + "/accounts/new", SETTINGS_PATH + "/accounts/<int:account_id>"],
                methods=("POST",))
    def save_account(self, account_id: int | None = None, **params: Any) -> Any:
        try:
            record = _record("account.config", account_id)
            values = account_values(params, creating=not record)
        except Invalid as invalid:
            return pages.redirect(SETTINGS_PATH, error=invalid.message)
        _write_or_create(record, values)
        return pages.redirect(SETTINGS_PATH, notice=f"中间件账号 {values['name']} 已保存")

    @pages.page([SETTINGS_PATH + "/keywords/new", SETTINGS_PATH + "/keywords/<int:keyword_id>"],
                methods=("POST",))
    def save_keywords(self, keyword_id: int | None = None, **params: Any) -> Any:
        lists = http.request.env["keyword.config"].sudo()
        try:
            record = _record("keyword.config", keyword_id)
            values = keyword_values(params)
            # The page asks for a list by name: two of one name would break it.
            if lists.search_count([("name", "=", values["name"]), ("id", "!=", record.id or 0)]):
                raise Invalid("已有同名的关键词列表")
        except Invalid as invalid:
            return pages.redirect(SETTINGS_PATH, error=invalid.message)
        _write_or_create(record, values)
        return pages.redirect(SETTINGS_PATH, notice=f"关键词列表 {values['name']} 已保存")
