"""The layer's own models: the key/value settings store and numbering sequences."""

from __future__ import annotations

from typing import Any

from host.framework import clock, fields, models
from host.framework.db.errors import RetryableError, UniqueViolation


class ConfigParameter(models.Model):
    """Settings as texts: `get_param(key, default=False)`, `get_params(*keys)`,
    `set_param(key, value)`."""

    _name = "ir.config_parameter"
    _description = "System Parameter"
    _rec_name = "key"
    _order = "key"
    _sql_constraints = [("key_uniq", "unique (key)", "Key must be unique.")]

    key = fields.Char(required=True)
    value = fields.Text(required=True)

    def get_param(self, key: str, default: Any = False) -> Any:
        cr = self.env.cr
        cr.execute('SELECT value FROM "ir_config_parameter" WHERE key = %s', [key])
        row = cr.fetchone()
        return row[0] if row else default

    def get_params(self, *keys: str) -> dict[str, str]:
        """The stored values of `keys` with one statement (a key not stored is left out)."""
        if not keys:
            return {}
        cr = self.env.cr
        placeholders = ", ".join(["%s"] * len(keys))
        cr.execute(f'SELECT key, value FROM "ir_config_parameter" WHERE key IN ({placeholders})',
                   list(keys))
        return dict(cr.fetchall())

    def set_param(self, key: str, value: Any) -> Any:
        """Store `value` as text; False or None deletes the key.  Returns the old value."""
        record = self.search([("key", "=", key)], limit=1)
        old = record.value if record else False
        if value is False or value is None:
            record.unlink()
            return old
        value = str(value)
        if record:
            if record.value != value:
                record.write({"value": value})
            return old
        try:
            self.create({"key": key, "value": value})
        except UniqueViolation as exc:
            # another transaction created the key meanwhile: run the unit of work again
            raise RetryableError(f"concurrent creation of setting {key!r}") from exc
        return old


class Sequence(models.Model):
    """Numbering: `env['ir.sequence'].next_by_code('sale.order')` -> 'SO00042'.

    Declare one with a data record, e.g. `create({'name': 'Orders', 'code': 'sale.order',
    'prefix': 'SO%(y)s', 'padding': 5})`.  `%(year)s %(y)s %(month)s %(day)s %(h24)s
    %(min)s %(sec)s` in prefix/suffix read the host clock (UTC).  Numbers never
    repeat, also under concurrent requests; a rolled-back request may leave a gap.
    """

    _name = "ir.sequence"
    _description = "Sequence"
    _order = "id"

    name = fields.Char(required=True)
    code = fields.Char(index=True)
    prefix = fields.Char()
    suffix = fields.Char()
    padding = fields.Integer(default=0)
    number_next = fields.Integer(default=1)
    number_increment = fields.Integer(default=1)

    def create(self, vals_list: Any) -> models.Model:
        records = super().create(vals_list)
        if self.env.cr.dialect.native_sequences:
            for record in records:
                record._create_pg_sequence()
        return records

    def _pg_sequence_name(self) -> str:
        return f"ir_sequence_{self.id:03d}"

    def _create_pg_sequence(self) -> None:
        # a database sequence hands out numbers outside the transaction: no conflicts
        self.env.cr.execute(
            f'CREATE SEQUENCE IF NOT EXISTS "{self._pg_sequence_name()}"'
            f" INCREMENT BY {int(self.number_increment or 1)}"
            f" START WITH {int(self.number_next or 1)}"
        )

    def _next_number(self) -> int:
        cr = self.env.cr
        if cr.dialect.native_sequences:
            cr.execute("SELECT nextval(%s)", [self._pg_sequence_name()])
            return cr.fetchone()[0]
        # SQLite: the UPDATE takes the database write lock, so two requests never
        # read the same number
        cr.execute(
            "UPDATE ir_sequence SET number_next = number_next + number_increment"
            " WHERE id = %s RETURNING number_next - number_increment",
            [self.id],
        )
        number = cr.fetchone()[0]
        self.invalidate_recordset(["number_next"])
        return number

    def _interpolate(self, text: str | bool) -> str:
        if not text:
            return ""
        now = clock.now()
        return text % {
            "year": now.strftime("%Y"), "y": now.strftime("%y"), "month": now.strftime("%m"),
            "day": now.strftime("%d"), "h24": now.strftime("%H"), "min": now.strftime("%M"),
            "sec": now.strftime("%S"),
        }

    def next_by_id(self) -> str:
        self.ensure_one()
        number = self._next_number()
        return (f"{self._interpolate(self.prefix)}{number:0{max(self.padding, 0)}d}"
                f"{self._interpolate(self.suffix)}")

    def next_by_code(self, sequence_code: str) -> str | bool:
        sequence = self.search([("code", "=", sequence_code)], limit=1)
        if not sequence:
            return False
        return sequence.next_by_id()
