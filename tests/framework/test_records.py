"""The record layer on both engines: reading, writing, searching, links and settings."""

from __future__ import annotations

import datetime as dt

import pytest

from host.framework import fields
from host.framework.db import RetryableError, UniqueViolation
from host.framework.environment import Environment
from host.framework.exceptions import MissingError
from host.framework.schema import init_schema
from tests.framework import sample_models  # noqa: F401 - declares the fw.* models
from tests.framework.sample_models import Basket


@pytest.fixture
def catalog(env):
    drinks = env["fw.category"].create({"name": "Drinks", "number": 2})
    food = env["fw.category"].create({"name": "Food", "number": 1})
    items = env["fw.item"].create([
        {"name": "tea", "code": "T1", "count": 3, "price": 4.5, "category_id": drinks.id},
        {"name": "Coffee", "code": "C1", "count": 1, "price": 9.0, "category_id": drinks.id},
        {"name": "noodles", "code": "N1", "count": 7, "price": 15.0, "category_id": food.id},
        {"name": "mystery", "count": 0},
    ])
    return {"drinks": drinks, "food": food, "items": items}


@pytest.mark.parametrize(
    ("name", "expected"),
    [("name", False), ("note", False), ("count", 0), ("price", 0.0), ("active_flag", False),
     ("day", False), ("moment", False), ("state", "draft")],
)
def test_unset_fields_read_as_the_mature_framework_does(env, name, expected):
    item = env["fw.item"].create({})
    value = item[name]
    assert value == expected and type(value) is type(expected)
    empty = env["fw.item"][name]  # an empty recordset reads the null value, never a default
    assert empty == (expected if name != "state" else False)


def test_unset_links_read_as_empty_recordsets(env):
    item = env["fw.item"].create({})
    assert not item.category_id and item.category_id._name == "fw.category"
    assert item.category_id.name is False
    assert not item.tag_ids and not item.part_ids


def test_reading_a_field_of_several_records_raises(env, catalog):
    with pytest.raises(ValueError, match=r"^Expected singleton: fw.item\(\d+, \d+, \d+, \d+\)$"):
        _ = catalog["items"].name
    with pytest.raises(ValueError, match="Expected singleton"):
        catalog["items"].ensure_one()
    assert catalog["items"][0].ensure_one().name == "tea"


def test_recordset_basics(env, catalog):
    items = catalog["items"]
    assert len(items) == 4 and bool(items) and not env["fw.item"]
    assert items.ids == [item.id for item in items]
    assert items[1:3].mapped("name") == ["Coffee", "noodles"]
    assert items.mapped("category_id") == catalog["drinks"] | catalog["food"]
    assert items.mapped("category_id.name") == ["Drinks", "Food"]
    assert items.filtered(lambda i: i.count > 2).mapped("code") == ["T1", "N1"]
    assert items.filtered("category_id").mapped("name") == ["tea", "Coffee", "noodles"]
    assert env["fw.item"].browse(items.ids[0]) == items[0]
    assert env["fw.item"].browse([items.ids[0], 999999]).exists() == items[0]
    assert items[0].display_name == "tea" and items[0].category_id.display_name == "Drinks"


def test_assignment_and_write_reach_the_database(env, db):
    item = env["fw.item"].create({"name": "a"})
    item.name = "b"
    item.write({"count": 5, "day": "2026-01-31", "moment": dt.datetime(2026, 1, 31, 23, 59, 1)})
    with db.cursor() as cr:
        fresh = Environment(cr)["fw.item"].browse(item.id)
        assert (fresh.name, fresh.count) == ("b", 5)
        assert fresh.day == dt.date(2026, 1, 31)
        assert fresh.moment == dt.datetime(2026, 1, 31, 23, 59, 1)


def test_text_fields_keep_other_values_as_text(env):
    item = env["fw.item"].create({"note": {"code": 1}, "name": 42})
    env.invalidate_all()
    assert (item.note, item.name) == ("{'code': 1}", "42")


def test_bad_values_are_refused(env):
    with pytest.raises(ValueError, match="Wrong value"):
        env["fw.item"].create({"state": "gone"})
    with pytest.raises(ValueError, match="Invalid field"):
        env["fw.item"].create({"nope": 1})
    with pytest.raises(ValueError, match="naive"):
        env["fw.item"].create({"moment": dt.datetime(2026, 1, 1, tzinfo=dt.UTC)})


def test_create_and_write_dates_come_from_the_clock(env, clock):
    item = env["fw.item"].create({"name": "a"})
    assert item.create_date == item.write_date == dt.datetime(2026, 3, 2, 4, 0, 0)
    clock.advance(90)
    item.name = "b"
    env.invalidate_all()
    assert item.create_date == dt.datetime(2026, 3, 2, 4, 0, 0)
    assert item.write_date == dt.datetime(2026, 3, 2, 4, 1, 30)
    assert fields.Datetime.now() == dt.datetime(2026, 3, 2, 4, 1, 30)


def test_many2many_commands(env, catalog):
    drinks, food = catalog["drinks"], catalog["food"]
    item = env["fw.item"].create({"tag_ids": [(6, 0, [drinks.id])]})
    assert item.tag_ids == drinks
    item.write({"tag_ids": [(4, food.id)]})
    assert item.tag_ids.ids == [food.id, drinks.id]  # the linked model's order: number
    item.write({"tag_ids": [(4, food.id)]})  # linking twice keeps one link
    assert len(item.tag_ids) == 2
    item.write({"tag_ids": [(6, 0, [food.id])]})
    env.invalidate_all()
    assert item.tag_ids == food
    item.write({"tag_ids": [(3, food.id)]})
    assert not item.tag_ids


def test_named_commands_write_links(env, catalog):
    drinks, food = catalog["drinks"], catalog["food"]
    item = env["fw.item"].create({"tag_ids": [fields.Command.set([drinks.id])],
                                  "part_ids": [fields.Command.create({"amount": 2.0})]})
    assert (item.tag_ids, item.total) == (drinks, 2.0)
    item.write({"tag_ids": [fields.Command.link(food.id), fields.Command.unlink(drinks.id)]})
    assert item.tag_ids == food
    part = item.part_ids
    item.write({"part_ids": [fields.Command.update(part.id, {"amount": 5.0})]})
    assert item.total == 5.0
    item.write({"tag_ids": [fields.Command.clear()],
                "part_ids": [fields.Command.delete(part.id)]})
    assert not item.tag_ids and not part.exists() and item.total == 0.0


def test_one2many_lines_and_stored_totals(env):
    item = env["fw.item"].create({"price": 1.0, "part_ids": [(0, 0, {"amount": 2.0})]})
    assert item.total == 3.0
    part = env["fw.part"].create({"item_id": item.id, "amount": 4.0})
    assert item.total == 7.0 and part in item.part_ids
    part.amount = 10.0
    item.price = 0.5
    env.invalidate_all()
    assert item.total == 12.5
    part.unlink()
    assert item.total == 2.5


def test_records_created_together_keep_their_order_in_one_insert_per_shape(env, monkeypatch):
    from host.framework import writing

    monkeypatch.setattr(writing, "INSERT_PARAMETERS", 40)  # ten rows of four columns
    values = ([{"name": f"n{n}"} for n in range(25)] + [{"name": "coded", "code": "X"}]
              + [{"name": "last"}])
    sent: list[str] = []
    execute = env.cr.execute
    monkeypatch.setattr(env.cr, "execute", lambda sql, params=None: (
        sent.append(sql), execute(sql, params))[1])
    items = env["fw.item"].create(values)
    inserts = [sql for sql in sent if sql.startswith("INSERT")]
    # 25 rows of one shape in batches of at most ten, then two rows of other shapes
    assert len(inserts) == 3 + 2
    assert items.ids == sorted(items.ids)
    env.invalidate_all()
    assert items.mapped("name") == [v["name"] for v in values]
    assert items.filtered(lambda item: item.code).mapped("name") == ["coded"]


@pytest.fixture
def total_runs(monkeypatch) -> list[list[int]]:
    """The ids of each run of the basket's total, in order (the method still computes)."""
    runs: list[list[int]] = []
    compute = Basket._compute_total

    def counted(self) -> None:
        runs.append(self.ids)
        compute(self)

    monkeypatch.setattr(Basket, "_compute_total", counted)
    return runs


@pytest.mark.parametrize("count", [10, 100])
def test_lines_created_together_recompute_their_parent_once(env, total_runs, count):
    # Each new line computes its own subtotal; were the basket recomputed after each of
    # them, reading every line again each time, N lines would cost N squared.
    basket = env["fw.basket"].create({})
    runs = total_runs
    runs.clear()
    before = env.cr.database.statement_count
    env["fw.line"].create([{"basket_id": basket.id, "price": 1.5} for _ in range(count)])
    statements = env.cr.database.statement_count - before
    assert runs == [[basket.id]]  # once for both fields it sets
    assert (basket.total, basket.lines) == (1.5 * count, count)
    assert statements <= 2 * count + 5
    # A change of one line still reaches the basket.
    basket.line_ids[0].quantity = 3
    env.invalidate_all()
    assert basket.total == 1.5 * (count + 2)


def test_a_new_record_runs_a_method_of_two_fields_once(env, total_runs):
    runs = total_runs
    basket = env["fw.basket"].create({})
    assert runs == [[basket.id]]
    env.invalidate_all()
    assert (basket.total, basket.lines) == (0.0, 0)


def test_what_a_method_computes_is_written_once_per_record(env, monkeypatch):
    # lines of 2.0 in two baskets and of 5.0 in a third: the baskets' total and count
    # go in with one UPDATE per set of values, and the method reads what it assigned
    baskets = env["fw.basket"].create([{}, {}, {}])
    compute = Basket._compute_total
    seen_inside: list[tuple[float, int]] = []

    def reading_back(self) -> None:
        compute(self)
        seen_inside.extend((basket.total, basket.lines) for basket in self)

    monkeypatch.setattr(Basket, "_compute_total", reading_back)
    sent: list[str] = []
    execute = env.cr.execute
    monkeypatch.setattr(env.cr, "execute", lambda sql, params=None: (
        sent.append(sql), execute(sql, params))[1])
    env["fw.line"].create([{"basket_id": basket.id, "price": price}
                           for basket, price in zip(baskets, [2.0, 2.0, 5.0], strict=True)])
    updates = [sql for sql in sent if sql.startswith('UPDATE "fw_basket"')]
    assert len(updates) == 2 and all('"total"' in sql and '"lines"' in sql for sql in updates)
    assert seen_inside == [(2.0, 1), (2.0, 1), (5.0, 1)]
    env.invalidate_all()
    assert [(basket.total, basket.lines) for basket in baskets] == seen_inside


def test_locking_records_reads_them_afresh(db, catalog):
    # a change made behind the cache shows once the records are locked; PostgreSQL
    # reads the rows with the statement that locks them
    with db.cursor() as cr:
        env = Environment(cr)
        tea = env["fw.item"].browse(catalog["items"][0].id)
        assert tea.price == 4.5
        cr.execute('UPDATE "fw_item" SET "price" = %s WHERE id = %s', [9.5, tea.id])
        before = db.statement_count
        tea.lock_for_update()
        assert tea.price == 9.5
        assert db.statement_count - before == (1 if cr.dialect.name == "postgresql" else 2)


@pytest.mark.parametrize(
    ("domain", "expected"),
    [
        ([("name", "=", "tea")], ["tea"]),
        ([("code", "=", False)], ["mystery"]),
        ([("code", "!=", False)], ["tea", "Coffee", "noodles"]),
        ([("code", "!=", "T1")], ["Coffee", "noodles", "mystery"]),
        ([("count", ">", 1)], ["tea", "noodles"]),
        ([("count", ">=", 1), ("count", "<", 7)], ["tea", "Coffee"]),
        ([("count", "<=", 0)], ["mystery"]),
        ([("code", "in", ["T1", "N1", "zz"])], ["tea", "noodles"]),
        ([("code", "in", [])], []),
        ([("count", "in", [1, 7])], ["Coffee", "noodles"]),
        ([("count", "not in", [1, 7])], ["tea", "mystery"]),
        ([("code", "not in", ["T1"])], ["Coffee", "noodles", "mystery"]),
        ([("name", "like", "o")], ["Coffee", "noodles"]),
        ([("name", "like", "C")], ["Coffee"]),
        ([("name", "ilike", "c")], ["Coffee"]),
        ([("name", "not ilike", "O")], ["tea", "mystery"]),
        (["|", ("name", "=", "tea"), ("count", "=", 7)], ["tea", "noodles"]),
        (["!", ("name", "=", "tea")], ["Coffee", "noodles", "mystery"]),
        (["&", ("count", ">", 0), "|", ("code", "=", "C1"), ("code", "=", "N1")],
         ["Coffee", "noodles"]),
        ([("category_id.name", "=", "Food")], ["noodles"]),
        ([("category_id", "=", "Drinks")], ["tea", "Coffee"]),
        ([("category_id", "=", False)], ["mystery"]),
        ([("id", "=", "0")], []),
    ],
)
def test_search_domains(env, catalog, domain, expected):
    assert env["fw.item"].search(domain).mapped("name") == expected
    assert env["fw.item"].search_count(domain) == len(expected)


@pytest.mark.parametrize("domain", [
    [("name", "=", "tea")],
    [("count", "=", 7), ("category_id", "=", 1)],
    ["|", ("code", "=", "T1"), "!", ("active_flag", "=", True)],
    [("id", "=", 3), ("name", "=", 5)],
    [("category_id.name", "=", "Food"), ("count", "=", 2)],
    [("id", "in", [1, 3])],
    [("category_id", "in", (2, 1, 2)), ("name", "=", "tea")],
    ["|", ("count", "in", [7]), ("id", "in", [4, 5, 6])],
    [("category_id", "in", [1, False])],  # not only ids: compiled each time
    [("category_id.id", "in", [1, 2])],
])
def test_a_domain_of_plain_equalities_gives_the_compiled_sql_each_time(env, domain):
    from host.framework import domain as domains

    def other(value):
        if isinstance(value, str):
            return "x"
        if isinstance(value, (list, tuple)):  # the same number of other ids
            return [9 if item is not False else item for item in value]
        return value

    model = type(env["fw.item"])
    for values in (domain, [(t[0], t[1], other(t[2])) if isinstance(t, tuple) else t
                            for t in domain]):
        expected: list = []
        sql = domains._Compiler(env.cr, expected).compile(model, "t", values)
        for _ in range(2):  # compiled, then from the cache
            assert domains.where_clause(model, "t", values, env.cr) == (sql, expected)


@pytest.mark.parametrize("domains", [
    # the same names and operators, values of another kind: cached apart or compiled
    [[("name", "=", "tea")], [("name", "=", 5)], [("name", "=", 2.5)]],
    [[("count", "=", 7)], [("count", "=", "7")], [("count", "=", True)]],
    [[("active_flag", "=", True)], [("active_flag", "=", False)], [("active_flag", "=", 1)]],
    [[("category_id", "=", 1)], [("category_id", "=", False)], [("category_id", "=", "1")]],
    [[("category_id", "in", [1, 2])], [("category_id", "in", [1, False])],
     [("category_id", "in", (2, 1))], [("category_id", "in", [3])]],
    [[("id", "=", "0")], [("id", "=", 0)], [("id", "in", [])]],
    [[("name", "like", "tea")], [("name", "=", "tea")]],
    [["|", ("name", "=", "tea"), ("count", "=", 7)], [("name", "=", "tea"), ("count", "=", 7)]],
])
def test_domains_of_one_shape_with_values_of_other_kinds_give_their_own_sql(env, domains):
    from host.framework import domain as domains_module

    model = type(env["fw.item"])
    for _ in range(2):  # compiled, then from the cache
        for domain in domains:
            expected: list = []
            sql = domains_module._Compiler(env.cr, expected).compile(model, "t", domain)
            assert domains_module.where_clause(model, "t", domain, env.cr) == (sql, expected)


def test_links_compare_with_records_and_ids(env, catalog):
    drinks, food = catalog["drinks"], catalog["food"]
    by_record = env["fw.item"].search([("category_id", "=", drinks)])
    assert by_record == env["fw.item"].search([("category_id", "=", drinks.id)])
    assert by_record.mapped("name") == ["tea", "Coffee"]
    both = env["fw.item"].search([("category_id", "in", drinks | food)])
    assert len(both) == 3
    assert env["fw.item"].search([("category_id", "=", env["fw.category"])]).mapped("name") == [
        "mystery"
    ]
    first = catalog["items"][0]
    assert env["fw.item"].search([("id", "=", str(first.id))]) == first


@pytest.mark.parametrize("negate", [False, True])
@pytest.mark.parametrize("code", ["N1", "nothing", "mystery"])
def test_a_link_to_a_unique_column_finds_what_its_list_form_finds(env, catalog, code, negate):
    items = catalog["items"]
    env["fw.part"].create([{"item_id": items[2].id, "amount": 1.0},
                           {"item_id": items[0].id, "amount": 2.0},
                           {"item_id": items[2].id, "amount": 3.0},
                           {"amount": 4.0}])  # a part of no item
    items[3].write({"code": "mystery"})
    prefix = ["!"] if negate else []
    by_value = env["fw.part"].search(prefix + [("item_id.code", "=", code)])
    by_list = env["fw.part"].search(prefix + [("item_id.code", "in", [code])])
    assert by_value.mapped("amount") == by_list.mapped("amount")
    assert by_value.mapped("amount") == {
        ("N1", False): [1.0, 3.0], ("N1", True): [2.0],
        ("nothing", False): [], ("nothing", True): [1.0, 2.0, 3.0, 4.0],
        ("mystery", False): [], ("mystery", True): [1.0, 2.0, 3.0],
    }[code, negate]


def test_search_order_limit_offset(env, catalog):
    items = env["fw.item"]
    for _ in range(2):  # each statement made, then remembered: every form keeps its own
        assert items.search([]).ids == sorted(catalog["items"].ids)  # default order: id
        assert items.search([], order="id desc").ids == sorted(catalog["items"].ids)[::-1]
        assert items.search([], order="id asc nulls first").ids == sorted(catalog["items"].ids)
        assert items.search([], order="count desc", limit=2).mapped("name") == [
            "noodles", "tea"]
        assert items.search([], order="count", offset=1, limit=2).mapped("name") == [
            "Coffee", "tea"]
        assert items.search([], order="count", offset=2).mapped("name") == ["tea", "noodles"]
        assert items.search([], order="count", limit=2).mapped("name") == [
            "mystery", "Coffee"]
        assert items.search([("count", ">", 0)], order="count", limit=1).mapped("name") == [
            "Coffee"]
        assert env["fw.category"].search([]).mapped("name") == ["Food", "Drinks"]  # _order
        with pytest.raises(ValueError, match="Invalid order"):
            items.search([], order="price; DROP TABLE fw_item")


def test_read_group_has_the_16_0_shape(env, catalog):
    drinks, food = catalog["drinks"], catalog["food"]
    groups = env["fw.item"].read_group([], ["category_id", "count"], ["category_id"])
    assert groups == [
        {"category_id_count": 1, "category_id": (food.id, "Food"), "count": 7,
         "__domain": [("category_id", "=", food.id)]},
        {"category_id_count": 2, "category_id": (drinks.id, "Drinks"), "count": 4,
         "__domain": [("category_id", "=", drinks.id)]},
        {"category_id_count": 1, "category_id": False, "count": 0,
         "__domain": [("category_id", "=", False)]},
    ]
    for group in groups:  # each group's domain finds the group's records
        assert env["fw.item"].search_count(group["__domain"]) == group["category_id_count"]


def test_read_group_with_a_domain_and_lazy_grouping(env, catalog):
    groups = env["fw.item"].read_group([("count", ">", 0)], ["price:max"],
                                       ["state", "category_id"])
    assert groups == [{
        "state_count": 3, "state": "draft", "price": 15.0,
        "__domain": ["&", ("state", "=", "draft"), ("count", ">", 0)],
        "__context": {"group_by": ["category_id"]},
    }]


def test_config_parameters(env):
    params = env["ir.config_parameter"].sudo()
    assert params.get_param("token") is False
    assert params.get_param("token", "none") == "none"
    params.set_param("js_api_timestamp1", 1767225600)
    assert params.get_param("js_api_timestamp1") == "1767225600"
    params.set_param("js_api_timestamp1", "2")
    assert params.get_param("js_api_timestamp1") == "2"
    params.set_param("token", "t-1")
    assert params.get_params("token", "js_api_timestamp1", "jsapi_ticket") == {
        "token": "t-1", "js_api_timestamp1": "2"}
    assert params.get_params() == {}
    params.set_param("token", False)
    params.set_param("js_api_timestamp1", False)
    assert params.get_param("js_api_timestamp1") is False
    assert params.search_count([]) == 0


def test_sequences_number_without_repeats(env, clock):
    env["ir.sequence"].create({"name": "Orders", "code": "fw.order", "prefix": "SO%(y)s%(month)s",
                               "padding": 4})
    numbers = [env["ir.sequence"].next_by_code("fw.order") for _ in range(3)]
    assert numbers == ["SO26030001", "SO26030002", "SO26030003"]
    assert env["ir.sequence"].next_by_code("fw.unknown") is False


def test_unique_constraint_is_reported(env, catalog):
    with pytest.raises(UniqueViolation):
        env["fw.item"].create({"code": "T1"})


def test_a_transaction_that_lost_a_statement_is_not_committed_as_whole(db):
    cr = db.cursor()
    env = Environment(cr)
    env["fw.item"].create({"code": "first"})
    with pytest.raises(UniqueViolation):
        env["fw.item"].create({"code": "first"})
    # A unique violation that the caller swallowed is a conflict with another
    # writer: the unit of work must run again, not commit without that row.
    with pytest.raises(RetryableError):
        cr.commit()
    cr.close()
    with db.cursor() as check:
        assert Environment(check)["fw.item"].search_count([("code", "=", "first")]) == 0


def test_reading_a_field_over_records_is_one_query(env, db, catalog):
    env["fw.item"].create([{"name": f"extra {n}", "category_id": catalog["food"].id}
                           for n in range(30)])
    ids = env["fw.item"].search([]).ids
    env.invalidate_all()
    before = db.statement_count
    items = env["fw.item"].browse(ids)
    names = [(item.name, item.price, item.category_id.name) for item in items]
    assert len(names) == 34
    assert db.statement_count - before == 2  # the items' columns, then the categories'
    env.invalidate_all()
    before = db.statement_count
    found = env["fw.item"].search([("category_id", "!=", False)])
    assert len(found.mapped("category_id.name")) == 2
    assert db.statement_count - before == 2  # the search brings the columns along


@pytest.mark.parametrize("order", [None, "name desc"])
def test_a_search_prefetching_a_link_finds_and_reads_the_same_in_one_query(env, db, catalog,
                                                                           order):
    catalog["items"][2].category_id.write({"name": "Food, renamed"})
    domain = [("count", ">=", 0)]
    plain = env["fw.item"].search_read(domain, ["name", "category_id"], order=order, load=None)
    expected = [(row["name"], env["fw.category"].browse(row["category_id"]).name
                 if row["category_id"] else None) for row in plain]
    env.invalidate_all()
    before = db.statement_count
    rows = env["fw.item"].search_read(domain, ["name", "category_id"], order=order, load=None,
                                      prefetch=["category_id"])
    linked = {row["id"]: row for row in env["fw.category"].browse(
        [row["category_id"] for row in rows if row["category_id"]]).read(["name", "number"])}
    assert [(row["name"], linked[row["category_id"]]["name"] if row["category_id"] else None)
            for row in rows] == expected  # an item without a category included
    assert rows == plain
    assert db.statement_count - before == 1  # the categories came with the items


def test_a_search_prefetches_only_stored_links(env, catalog):
    for name in ("name", "tag_ids", "part_ids", "nothing"):
        with pytest.raises(ValueError, match="not a stored many2one"):
            env["fw.item"].search([], prefetch=[name])


def test_schema_creation_is_idempotent(db):
    with db.cursor() as cr:
        before = db.table_columns(cr, "fw_item")
    init_schema(db)
    init_schema(db)
    with db.cursor() as cr:
        assert db.table_columns(cr, "fw_item") == before
        assert {"id", "name", "category_id", "create_date", "total"} <= before
        Environment(cr)["fw.item"].create({"code": "x"})
    cr = db.cursor()
    with pytest.raises(UniqueViolation):  # the constraint survived
        Environment(cr)["fw.item"].create({"code": "x"})
    cr.close()


def test_an_inheriting_declaration_extends_the_model(env):
    record = env["fw.extendable"].create({"name": "a"})
    assert (record.name, record.extra, record.label()) == ("a", 7, "more+base")


def test_every_model_has_its_own_create_and_write_dates(env):
    # the base model declares them once; each model must still own its copies
    for name in ("fw.item", "fw.part", "fw.extendable"):
        for field_name in ("create_date", "write_date"):
            field = env[name]._fields[field_name]
            assert (field.model_name, field.name) == (name, field_name)
    assert env["fw.item"]._fields["create_date"] is not env["fw.part"]._fields["create_date"]
    part = env["fw.part"].create({})
    assert part.create_date == part.write_date and part.create_date


@pytest.mark.parametrize("ending", ["commit", "rollback", "error"])
def test_work_after_the_transaction_outlives_its_rollback(db, ending):
    seen = []

    def note(cr):
        seen.append(cr)
        Environment(cr)["fw.counter"].create({"name": "after"})

    cr = db.cursor()
    Environment(cr)["fw.counter"].create({"name": "inside"})
    cr.after_end(note)
    cr.after_end(lambda cr: Environment(cr)["fw.counter"].create({"name": "after 2"}))
    assert seen == []  # nothing before the transaction ends
    if ending == "commit":
        cr.commit()
    elif ending == "rollback":
        cr.rollback()
    else:
        with pytest.raises(RuntimeError), cr:
            raise RuntimeError("the unit of work fails")
    assert seen == [cr]  # on the same cursor, once
    cr.close()
    with db.cursor() as check:
        names = Environment(check)["fw.counter"].search([], order="id").mapped("name")
    assert names == (["inside"] if ending == "commit" else []) + ["after", "after 2"]


@pytest.mark.parametrize("ending", ["commit", "rollback"])
def test_one_statement_after_the_transaction_runs_alone(db, monkeypatch, ending):
    cr = db.cursor()
    Environment(cr)["fw.counter"].create({"name": "inside"})
    cr.after_end(lambda cr: Environment(cr)["fw.counter"].create([{"name": "log"}] * 3),
                 one_statement=True)
    sent: list[str] = []
    execute = cr.execute
    monkeypatch.setattr(cr, "execute", lambda sql, params=None: (
        sent.append(sql), execute(sql, params))[1])
    before = db.statement_count
    getattr(cr, ending)()
    # the transaction's end, then the INSERT alone: no BEGIN or COMMIT around it
    assert [sql.split()[0] for sql in sent] == ["INSERT"]
    assert db.statement_count - before == 2  # COMMIT or ROLLBACK, then the INSERT
    Environment(cr)["fw.counter"].create({"name": "next"})  # a transaction again
    cr.rollback()
    cr.close()
    with db.cursor() as check:
        names = Environment(check)["fw.counter"].search([], order="id").mapped("name")
    assert names == (["inside"] if ending == "commit" else []) + ["log"] * 3


@pytest.mark.parametrize(("fields_", "load"), [
    (["name", "count", "price", "active_flag", "day", "moment", "state", "category_id"],
     "_classic_read"),
    (["name", "count", "price", "active_flag", "day", "moment", "state", "category_id"], None),
    (["category_id", "tag_ids", "part_ids", "total"], "_classic_read"),
    (["category_id", "tag_ids", "part_ids", "total"], None),
    (None, "_classic_read"),
])
def test_read_gives_what_reading_each_field_gives(db, catalog, fields_, load):
    catalog["items"][0].write({"day": dt.date(2026, 3, 1), "tag_ids": [(6, 0, [
        catalog["food"].id])]})
    with db.cursor() as cr:  # in a transaction the columns come straight from the cache
        items = Environment(cr)["fw.item"].search([])
        rows = items.read(fields_, load=load)
        for record, values in zip(items, rows, strict=True):
            assert values["id"] == record.id
            for name, value in values.items():
                if name == "id":
                    continue
                expected = record[name]
                if record._fields[name].type == "many2one" and not expected:
                    expected = False
                elif record._fields[name].type == "many2one":
                    expected = (expected.id, expected.display_name) if load else expected.id
                elif record._fields[name].type in ("one2many", "many2many"):
                    expected = expected.ids
                assert value == expected and type(value) is type(expected), name
    assert rows[0].get("day", dt.date(2026, 3, 1)) == dt.date(2026, 3, 1)
    if "category_id" in rows[0]:
        drinks, food = catalog["drinks"].id, catalog["food"].id
        assert [row["category_id"] for row in rows] == (
            [(drinks, "Drinks"), (drinks, "Drinks"), (food, "Food"), False] if load
            else [drinks, drinks, food, False])


def test_search_read_is_one_query_and_the_names_of_links_one_more(db, catalog):
    with db.cursor() as cr:
        env = Environment(cr)
        env["fw.category"].search_count([])  # the transaction begun
        before = db.statement_count
        rows = env["fw.item"].search_read([("count", ">", 0)], ["name", "price", "category_id"],
                                          order="count desc", limit=2)
        assert db.statement_count - before == 2  # the items, the categories' names
        assert rows == [
            {"id": catalog["items"][2].id, "name": "noodles", "price": 15.0,
             "category_id": (catalog["food"].id, "Food")},
            {"id": catalog["items"][0].id, "name": "tea", "price": 4.5,
             "category_id": (catalog["drinks"].id, "Drinks")},
        ]
        assert env["fw.item"].search_read([("name", "=", "nothing")], ["name"]) == []
        before = db.statement_count
        env.invalidate_all()
        rows = env["fw.item"].search_read([("code", "=", "T1")], ["category_id"], load=None)
        assert rows == [{"id": catalog["items"][0].id, "category_id": catalog["drinks"].id}]
        assert db.statement_count - before == 1  # no name asked, none read
        # records not cached yet (browsed by id) are fetched together, in one query
        env.invalidate_all()
        before = db.statement_count
        assert [row["name"] for row in env["fw.item"].browse(catalog["items"].ids).read(
            ["name", "count"])] == ["tea", "Coffee", "noodles", "mystery"]
        assert db.statement_count - before == 1


def test_read_of_a_deleted_record_raises(db, catalog):
    gone = catalog["items"][3].id
    catalog["items"][3].unlink()
    with db.cursor() as cr:
        with pytest.raises(MissingError):
            Environment(cr)["fw.item"].browse([gone]).read(["name"])


@pytest.mark.parametrize("forget", ["nothing", "a record", "a column of a record"])
def test_read_fetches_only_what_the_cache_lacks_in_one_query(db, catalog, forget):
    items, drinks, food = catalog["items"], catalog["drinks"].id, catalog["food"].id
    with db.cursor() as cr:
        env = Environment(cr)
        found = env["fw.item"].search([("id", "in", items.ids)])
        if forget == "a record":
            found[1].invalidate_recordset()
        elif forget == "a column of a record":
            found[1].invalidate_recordset(["price"])
        before = db.statement_count
        rows = found.read(["name", "price", "category_id"], load=None)
        assert db.statement_count - before == (0 if forget == "nothing" else 1)
    assert [(row["id"], row["name"], row["price"], row["category_id"]) for row in rows] == [
        (items[0].id, "tea", 4.5, drinks), (items[1].id, "Coffee", 9.0, drinks),
        (items[2].id, "noodles", 15.0, food), (items[3].id, "mystery", 0.0, False)]


@pytest.mark.parametrize(
    ("stored", "expected"),
    [("2026-03-01", dt.date(2026, 3, 1)), ("2026-03-01 08:30:00", dt.date(2026, 3, 1)),
     ("2026-3-1", dt.date(2026, 3, 1)), ("2026-02-30", ValueError)],
)
def test_dates_stored_as_text_read_as_dates(sqlite_db, stored, expected):
    with sqlite_db.cursor() as cr:
        env = Environment(cr)
        item = env["fw.item"].create({"name": "dated"})
        cr.execute('UPDATE "fw_item" SET "day" = %s WHERE id = %s', (stored, item.id))
        env.invalidate_all()
        if expected is ValueError:
            with pytest.raises(ValueError):
                item.day  # noqa: B018 - the read is what is tested
        else:
            assert item.day == expected
