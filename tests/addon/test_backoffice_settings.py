"""Settings in the back office: validated edits, secrets masked and never sent back, an
empty secret field keeping the stored one, keyword lists the page can read."""

from __future__ import annotations

from typing import Any

import pytest

from tests.fixtures.backoffice import BackOffice

APP_SECRET = "3f9c2b7a1e6d4c8b9a0f5e2d7c1b6a43"
TICKET = "tk-secret-ticket-7731"


@pytest.fixture
def configured(client: Any) -> dict[str, Any]:
    env = client.env
    return {
        "wxapi": env["api.config"].create({"name": "wxapi", "app_id": "wx5a1d3c7e9b2f4d60",
                                           "secret": APP_SECRET}),
        "account": env["account.config"].create({"name": "门店账号", "ticket": TICKET,
                                                 "deviceid": "dev-1", "effective": True}),
        "keywords": env["keyword.config"].create({"name": "hot_search",
                                                  "keyword": "汉堡，薯条"}),
    }


@pytest.fixture
def signed_in(office: BackOffice) -> BackOffice:
    office.sign_in()
    return office


def _reread(record: Any) -> Any:
    record.env.invalidate_all()
    return record.browse(record.id)


def _saved(office: BackOffice, path: str, **fields: Any) -> str:
    reply = office.post(path, **fields)
    assert reply.status == 303, reply.text[:300]
    return office.get(reply.headers["Location"]).text


def test_secrets_are_never_sent_to_the_browser(signed_in: BackOffice, configured: Any) -> None:
    page = signed_in.get("/backoffice/settings").text
    assert APP_SECRET not in page and TICKET not in page
    assert "wx5a1d3c7e9b2f4d60" in page and "dev-1" in page and "汉堡，薯条" in page
    assert page.count("已设置") == 2


def test_an_empty_secret_field_keeps_the_secret(signed_in: BackOffice, configured: Any) -> None:
    text = _saved(signed_in, "/backoffice/settings/wxapi", app_id="wx0123456789abcdef",
                  secret="")
    assert "公众号设置已保存" in text
    wxapi = _reread(configured["wxapi"])
    assert (wxapi.app_id, wxapi.secret) == ("wx0123456789abcdef", APP_SECRET)
    account = configured["account"]
    _saved(signed_in, f"/backoffice/settings/accounts/{account.id}", name="门店账号",
           deviceid="dev-2", ticket="")
    account = _reread(account)
    # An unticked box is the account switched off.
    assert (account.deviceid, account.ticket, account.effective) == ("dev-2", TICKET, False)
    _saved(signed_in, f"/backoffice/settings/accounts/{account.id}", name="门店账号",
           deviceid="dev-2", ticket="tk-new", effective="1")
    assert (_reread(account).ticket, _reread(account).effective) == ("tk-new", True)


@pytest.mark.parametrize(
    ("path", "fields", "message"),
    [
        ("wxapi", {"app_id": "wx123", "secret": ""}, "AppID 格式有误"),
        ("wxapi", {"app_id": "wx0123456789abcdef", "secret": "short"}, "AppSecret 格式有误"),
        ("account", {"name": " ", "deviceid": "d"}, "账号名称不能为空"),
        ("account", {"name": "a", "deviceid": "has space"}, "设备号格式有误"),
        ("new-account", {"name": "a", "deviceid": "d", "ticket": ""}, "票据格式有误"),
        ("keywords", {"name": "hot search", "keyword": "a"}, "列表名称格式有误"),
        ("keywords", {"name": "hot_search", "keyword": "长" * 21}, "关键词过长"),
        ("new-keywords", {"name": "hot_search", "keyword": "a"}, "已有同名的关键词列表"),
    ],
    ids=["app-id", "app-secret", "account-name", "deviceid", "new-account-needs-ticket",
         "list-name", "long-keyword", "list-name-taken"],
)
def test_invalid_values_are_refused_and_nothing_changes(
        signed_in: BackOffice, client: Any, configured: Any, path: str,
        fields: dict[str, str], message: str) -> None:
    target = {"wxapi": "/backoffice/settings/wxapi",
              "account": f"/backoffice/settings/accounts/{configured['account'].id}",
              "new-account": "/backoffice/settings/accounts/new",
              "keywords": f"/backoffice/settings/keywords/{configured['keywords'].id}",
              "new-keywords": "/backoffice/settings/keywords/new"}[path]

    def state() -> tuple:
        client.env.invalidate_all()
        return ([(c.name, c.app_id, c.secret) for c in client.env["api.config"].search([])],
                [(a.name, a.deviceid, a.ticket) for a in client.env["account.config"].search([])],
                [(k.name, k.keyword) for k in client.env["keyword.config"].search([])])

    before = state()
    assert message in _saved(signed_in, target, **fields)
    assert state() == before


def test_keyword_lists_are_kept_as_the_page_reads_them(signed_in: BackOffice, client: Any,
                                                       configured: Any) -> None:
    keywords = configured["keywords"]
    _saved(signed_in, f"/backoffice/settings/keywords/{keywords.id}", name="hot_search",
           keyword="汉堡, 可乐\n薯条，汉堡、鸡块")
    assert _reread(keywords).keyword == "汉堡，可乐，薯条，鸡块"
    reply = client.post_form("/api/post_keyword_config", type="hot_search")
    assert reply.json["data"] == ["汉堡", "可乐", "薯条", "鸡块"]


def test_a_new_app_secret_is_masked_in_the_api_log_at_once(
        signed_in: BackOffice, client: Any, configured: Any) -> None:
    new_secret = "b" * 32
    signed_in.get("/backoffice/logs")  # the masked values are read (and kept a while)
    _saved(signed_in, "/backoffice/settings/wxapi", app_id="wx5a1d3c7e9b2f4d60",
           secret=new_secret)
    client.env["api.log"].create({"name": "t", "role": "r", "log": f"echo {new_secret} echo"})
    page = signed_in.get("/backoffice/logs").text
    assert new_secret not in page


def test_a_stray_record_id_in_the_form_is_refused(signed_in: BackOffice, configured: Any) -> None:
    text = _saved(signed_in, "/backoffice/settings/accounts/new", account_id="abc", name="x",
                  deviceid="d", ticket="t")
    assert "记录不存在" in text
