"""A table's rows by the comparison key of one text column, so that a WHERE requiring that column to
equal a constant reads only the rows that can match instead of every row. The rows come in the
table's own order, so what a statement finds, and in which order, is what reading every row finds."""

from tds_sql import collation_key


class _Lookup:
    __slots__ = ("rows", "upto", "by_key", "usable")

    def __init__(self, rows):
        self.rows, self.upto, self.by_key, self.usable = rows, 0, {}, True


class RowLookups:
    """The lookups of one table, one per (column, unicode, collation) a WHERE has asked for. Rows
    appended since the last use are added then; anything else that changes which rows the table
    holds replaces its row list, which rebuilds the lookup; a change to a column's values drops
    that column's lookups (forget)."""

    def __init__(self):
        self._by = {}  # (column index, unicode, collation) -> _Lookup

    def forget(self, columns=None):
        """Drops the lookups of these column indexes (all when None)."""
        if columns is None:
            self._by.clear()
            return
        for spec in [s for s in self._by if s[0] in columns]:
            del self._by[spec]

    def rows(self, table_rows, column, unicode, collation, value):
        """The rows whose column compares equal to value, in table order; None when a value in the
        column is not text (then only reading the rows tells)."""
        spec = (column, unicode, collation)
        lookup = self._by.get(spec)
        if lookup is None or lookup.rows is not table_rows or lookup.upto > len(table_rows):
            lookup = self._by[spec] = _Lookup(table_rows)
        if lookup.upto < len(table_rows):
            for row in table_rows[lookup.upto:]:
                held = row[column]
                if held is None:
                    continue
                if not isinstance(held, str):
                    lookup.usable = False
                    break
                lookup.by_key.setdefault(collation_key(held, unicode, collation), []).append(row)
            lookup.upto = len(table_rows)
        if not lookup.usable:
            return None
        return lookup.by_key.get(collation_key(value, unicode, collation), [])
