"""The T-SQL subset the test server understands: lexer, parser and statement semantics."""

import datetime
import re
import unicodedata

from tds_protocol import DATETIME, INT, NVARCHAR, VARCHAR, VARCHAR_CODEC


class SqlError(Exception):
    """A server message raised by a statement (number, class, state, text)."""

    def __init__(self, number, cls, text, state=1):
        super().__init__(text)
        self.number, self.cls, self.text, self.state = number, cls, text, state


class SyntaxFault(Exception):
    def __init__(self, token):
        super().__init__(token)
        self.token = token


class Shutdown(Exception):
    pass


# ---------------------------------------------------------------- lexer

_TOKEN = re.compile(r"""
 (?P<ws>\s+)
|(?P<lc>--[^\r\n]*)
|(?P<bc>/\*)
|(?P<nstr>[Nn]'(?:[^']|'')*')
|(?P<str>'(?:[^']|'')*')
|(?P<open>[Nn]?')
|(?P<br>\[(?:[^\]]|\]\])*\])
|(?P<dq>"(?:[^"]|"")*")
|(?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
|(?P<word>(?:[^\W\d]|[@#])[\w@#$]*)
|(?P<op><=|>=|<>|!=|!<|!>|.)
""", re.X | re.S)
_COMMENT_MARK = re.compile(r"/\*|\*/")


class Tok:
    __slots__ = ("kind", "text", "value", "up", "line")

    def __init__(self, kind, text, value, line):
        self.kind, self.text, self.value, self.line = kind, text, value, line
        self.up = text.upper() if kind == "word" else None


def _skip_block_comment(text, pos):
    depth = 0
    for m in _COMMENT_MARK.finditer(text, pos):
        depth += 1 if m.group() == "/*" else -1
        if depth == 0:
            return m.end()
    raise SqlError(113, 15, "Missing end comment mark '*/'.")


def tokenize(text):
    toks, pos, line, n = [], 0, 1, len(text)
    match = _TOKEN.match
    while pos < n:
        m = match(text, pos)
        kind, raw = m.lastgroup, m.group()
        if kind == "bc":
            end = _skip_block_comment(text, pos)
            line += text.count("\n", pos, end)
            pos = end
            continue
        if kind == "open":
            raise SqlError(105, 15, "Unclosed quotation mark after the character string '%s'." % text[m.end():])
        if kind not in ("ws", "lc"):
            if kind == "str":
                toks.append(Tok("str", raw, raw[1:-1].replace("''", "'"), line))
            elif kind == "nstr":
                toks.append(Tok("nstr", raw, raw[2:-1].replace("''", "'"), line))
            elif kind == "br":
                toks.append(Tok("qid", raw, raw[1:-1].replace("]]", "]"), line))
            elif kind == "dq":
                toks.append(Tok("qid", raw, raw[1:-1].replace('""', '"'), line))
            else:
                toks.append(Tok(kind, raw, raw, line))
        if "\n" in raw:
            line += raw.count("\n")
        pos = m.end()
    toks.append(Tok("end", "", None, line))
    return toks


# ---------------------------------------------------------------- parser

_STATEMENT_WORDS = {
    "USE", "SET", "PRINT", "RAISERROR", "SELECT", "BEGIN", "COMMIT", "ROLLBACK", "IF", "WAITFOR",
    "CREATE", "ALTER", "DROP", "INSERT", "UPDATE", "DELETE", "SHUTDOWN", "END", "ELSE", "GO",
    "FROM", "WHERE", "ORDER", "VALUES", "ON", "AND", "OR", "NOT", "AS", "WITH", "INTO",
    "JOIN", "INNER", "CASE", "WHEN", "THEN", "GROUP", "DECLARE", "RETURN", "EXEC", "EXECUTE", "COLLATE",
    "SAVE",
}
# Words that may follow a table source without being its alias.
_JOIN_WORDS = {"LEFT", "RIGHT", "FULL", "OUTER", "CROSS"}
_ON_OFF_OPTIONS = {
    "ANSI_NULLS", "ANSI_PADDING", "ANSI_WARNINGS", "ANSI_NULL_DFLT_ON", "ANSI_NULL_DFLT_OFF",
    "ANSI_DEFAULTS", "ARITHABORT", "ARITHIGNORE", "CONCAT_NULL_YIELDS_NULL", "CURSOR_CLOSE_ON_COMMIT",
    "IMPLICIT_TRANSACTIONS", "NOCOUNT", "NOEXEC", "NUMERIC_ROUNDABORT", "QUOTED_IDENTIFIER",
    "XACT_ABORT", "FMTONLY", "PARSEONLY", "FORCEPLAN", "SHOWPLAN_TEXT", "SHOWPLAN_ALL", "STATISTICS",
    "IO", "TIME", "PROFILE", "XML", "REMOTE_PROC_TRANSACTIONS", "CHAINED",
}
_VALUE_OPTIONS = {"TEXTSIZE", "ROWCOUNT", "DATEFORMAT", "DATEFIRST", "LANGUAGE", "LOCK_TIMEOUT",
                  "DEADLOCK_PRIORITY", "CONTEXT_INFO", "QUERY_GOVERNOR_COST_LIMIT"}
_TYPES = {"INT": INT, "INTEGER": INT, "BIGINT": INT, "SMALLINT": INT, "TINYINT": INT, "BIT": INT,
          "VARCHAR": VARCHAR, "CHAR": VARCHAR, "TEXT": VARCHAR, "SYSNAME": NVARCHAR,
          "NVARCHAR": NVARCHAR, "NCHAR": NVARCHAR, "NTEXT": NVARCHAR,
          "DATETIME": DATETIME, "DATETIME2": DATETIME, "SMALLDATETIME": DATETIME, "DATE": DATETIME}
_COMPARE = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"}
_FIXED_LENGTH = {"SYSNAME": 128, "TEXT": 8000, "NTEXT": 8000}


class Parser:
    def __init__(self, text):
        self.text = text
        self.toks = tokenize(text)
        self.pos = 0
        self.declared = set()  # local variables declared so far, folded

    # -- token helpers
    def peek(self, k=0):
        return self.toks[min(self.pos + k, len(self.toks) - 1)]

    def next(self):
        tok = self.toks[self.pos]
        if tok.kind != "end":
            self.pos += 1
        return tok

    def fail(self, tok=None):
        tok = tok or self.peek()
        if tok.kind == "end":
            prev = self.toks[self.pos - 1] if self.pos else tok
            raise SyntaxFault(prev)
        raise SyntaxFault(tok)

    def is_kw(self, *words, k=0):
        tok = self.peek(k)
        return tok.kind == "word" and tok.up in words

    def accept_kw(self, *words):
        if self.is_kw(*words):
            return self.next().up
        return None

    def expect_kw(self, *words):
        if not self.is_kw(*words):
            self.fail()
        return self.next().up

    def is_op(self, op, k=0):
        tok = self.peek(k)
        return tok.kind == "op" and tok.text == op

    def accept_op(self, op):
        if self.is_op(op):
            self.next()
            return True
        return False

    def expect_op(self, op):
        if not self.accept_op(op):
            self.fail()

    def ident(self):
        tok = self.peek()
        if tok.kind == "qid" or (tok.kind == "word" and tok.up not in _STATEMENT_WORDS and tok.text[0] != "@"):
            return self.next().value
        self.fail()

    def object_name(self):
        parts = [self.ident()]
        while self.is_op("."):
            self.next()
            parts.append("" if self.is_op(".") else self.ident())
        if len(parts) > 3:
            self.fail()
        return parts

    # -- batch
    def batch(self):
        stmts = []
        while True:
            while self.accept_op(";"):
                pass
            if self.peek().kind == "end":
                return stmts
            stmt = self.statement()
            if stmt is not None:
                stmts.append(stmt)
            if stmt is not None and stmt[0] == "create_obj":
                return stmts

    def statement(self):
        tok = self.peek()
        if tok.kind != "word":
            self.fail()
        handler = getattr(self, "st_" + tok.up.lower(), None)
        if handler is None:
            self.fail()
        self.next()
        return handler(tok.line)

    def st_use(self, line):
        return ("use", self.ident(), line)

    def local_var(self, tok, state):
        """A local variable's name; it must be declared earlier in the batch (a compile error)."""
        if tok.text.casefold() not in self.declared:
            raise SqlError(137, 15, 'Must declare the scalar variable "%s".' % tok.text, state)
        return tok.text

    def is_local(self, k=0):
        tok = self.peek(k)
        return tok.kind == "word" and tok.text.startswith("@") and not tok.text.startswith("@@")

    def type_name(self, default_length=1):
        """(kind, length) of a data type as written: int, varchar(n), nvarchar(max), sysname."""
        tok = self.next()
        if tok.kind not in ("word", "qid") or tok.value.upper() not in _TYPES:
            self.fail(tok)
        up = tok.value.upper()
        kind = _TYPES[up]
        length = _FIXED_LENGTH.get(up, default_length if kind in (VARCHAR, NVARCHAR) else 0)
        if self.accept_op("("):
            size = self.next()
            if size.kind == "num":
                length = int(size.value)
            elif size.kind == "word" and size.up == "MAX":
                length = 8000
            else:
                self.fail(size)
            if self.accept_op(","):
                self.next()
            self.expect_op(")")
        return kind, length

    def st_declare(self, line):
        items = []
        while True:
            tok = self.next()
            if tok.kind != "word" or not tok.text.startswith("@") or tok.text.startswith("@@"):
                self.fail(tok)
            if tok.text.casefold() in self.declared:
                raise SqlError(134, 15, "The variable name '%s' has already been declared. Variable names must be "
                                        "unique within a query batch or stored procedure." % tok.text)
            self.accept_kw("AS")
            kind, length = self.type_name()
            expr = self.expr() if self.accept_op("=") else None
            self.declared.add(tok.text.casefold())
            items.append((tok.text, kind, length, expr))
            if not self.accept_op(","):
                return ("declare", items, line)

    def st_return(self, line):
        tok = self.peek()
        if tok.kind == "end" or self.is_op(";") or (tok.kind == "word" and tok.up in _STATEMENT_WORDS):
            return ("return", None, line)
        return ("return", self.expr(), line)

    def st_set(self, line):
        word = self.peek()
        if self.is_local():
            self.next()
            name = self.local_var(word, 1)
            self.expect_op("=")
            return ("set_var", name, self.expr(), line)
        if word.kind != "word":
            self.fail()
        opt = word.up
        if opt in _VALUE_OPTIONS:
            self.next()
            tok = self.next()
            if tok.kind == "op" and tok.text == "-":
                tok = self.next()
            if tok.kind not in ("num", "word", "str", "nstr", "qid"):
                self.fail(tok)
            return ("set", opt, tok.value, line)
        if opt == "TRANSACTION":
            self.next()
            self.expect_kw("ISOLATION")
            self.expect_kw("LEVEL")
            if self.accept_kw("READ"):
                self.expect_kw("COMMITTED", "UNCOMMITTED")
            elif self.accept_kw("REPEATABLE"):
                self.expect_kw("READ")
            else:
                self.expect_kw("SNAPSHOT", "SERIALIZABLE")
            return ("set", opt, None, line)
        if opt == "IDENTITY_INSERT":
            self.next()
            name = self.object_name()
            return ("set", opt, (name, self.expect_kw("ON", "OFF") == "ON"), line)
        names = []
        while True:
            tok = self.peek()
            if tok.kind != "word" or tok.up not in _ON_OFF_OPTIONS:
                self.fail()
            names.append(self.next().up)
            if not self.accept_op(","):
                break
        value = self.expect_kw("ON", "OFF") == "ON"
        return ("set", tuple(names), value, line)

    def st_print(self, line):
        return ("print", self.expr(), line)

    def st_raiserror(self, line):
        self.expect_op("(")
        args = [self.expr()]
        while self.accept_op(","):
            args.append(self.expr())
        self.expect_op(")")
        if len(args) < 3:
            self.fail()
        options = set()
        if self.accept_kw("WITH"):
            options.add(self.expect_kw("LOG", "NOWAIT", "SETERROR"))
            while self.accept_op(","):
                options.add(self.expect_kw("LOG", "NOWAIT", "SETERROR"))
        return ("raiserror", args, frozenset(options), line)

    def st_select(self, line):
        return ("select", self.select_body(), line)

    def select_body(self):
        sel = {"top": None, "items": [], "from": None, "where": None, "order": []}
        if self.accept_kw("TOP"):
            paren = self.accept_op("(")
            tok = self.next()
            if tok.kind != "num":
                self.fail(tok)
            sel["top"] = int(tok.value)
            if paren:
                self.expect_op(")")
        while True:
            sel["items"].append(self.select_item())
            if not self.accept_op(","):
                break
        if self.accept_kw("FROM"):
            sel["from"], sel["alias"] = self.table_source()
            sel["joins"] = []
            while True:
                word = self.accept_kw("INNER", "JOIN", "LEFT")
                if word is None:
                    break
                if word == "LEFT":
                    self.accept_kw("OUTER")
                if word != "JOIN":
                    self.expect_kw("JOIN")
                source, alias = self.table_source()
                self.expect_kw("ON")
                sel["joins"].append((source, alias, self.condition(), word == "LEFT"))
            if self.accept_kw("WHERE"):
                sel["where"] = self.condition()
            if self.accept_kw("GROUP"):
                self.expect_kw("BY")
                sel["group"] = [self.expr()]
                while self.accept_op(","):
                    sel["group"].append(self.expr())
            if self.accept_kw("ORDER"):
                self.expect_kw("BY")
                while True:
                    expr = self.expr()
                    desc = self.accept_kw("ASC", "DESC") == "DESC"
                    sel["order"].append((expr, desc))
                    if not self.accept_op(","):
                        break
        return sel

    def table_source(self):
        """(source, alias): a table's name parts, or a VALUES list in parentheses as a dict."""
        if self.is_op("(") and self.is_kw("VALUES", k=1):
            self.next()
            self.next()
            rows = [self.value_row()]
            while self.accept_op(","):
                rows.append(self.value_row())
            self.expect_op(")")
            self.accept_kw("AS")
            alias = self.ident()
            self.expect_op("(")
            columns = [self.ident()]
            while self.accept_op(","):
                columns.append(self.ident())
            self.expect_op(")")
            return {"values": rows, "columns": columns}, alias
        name, alias = self.object_name(), None
        if self.accept_kw("AS"):
            alias = self.ident()
        elif self.peek().kind == "qid" or (self.peek().kind == "word" and self.peek().up not in _STATEMENT_WORDS
                                           and self.peek().up not in _JOIN_WORDS):
            alias = self.next().value
        if self.accept_kw("WITH"):
            self.expect_op("(")
            self.expect_kw("NOLOCK")
            self.expect_op(")")
        return name, alias

    def value_row(self):
        self.expect_op("(")
        values = [self.expr()]
        while self.accept_op(","):
            values.append(self.expr())
        self.expect_op(")")
        return values

    def select_item(self):
        if self.accept_op("*"):
            return ("star",)
        tok, nxt = self.peek(), self.peek(1)
        if self.is_local() and self.is_op("=", 1):
            self.next()
            self.next()
            return ("assign", self.local_var(tok, 1), self.expr())
        if tok.kind in ("word", "qid") and nxt.kind == "op" and nxt.text == "=" and tok.text[0] != "@":
            self.next()
            self.next()
            return (self.expr(), tok.value)
        expr = self.expr()
        if self.accept_kw("AS"):
            tok = self.next()
            if tok.kind not in ("word", "qid", "str", "nstr"):
                self.fail(tok)
            return (expr, tok.value)
        tok = self.peek()
        if tok.kind == "qid" or (tok.kind in ("str", "nstr")) or (
                tok.kind == "word" and tok.up not in _STATEMENT_WORDS and tok.text[0] != "@"):
            self.next()
            return (expr, tok.value)
        return (expr, expr[1] if expr[0] == "col" else "")

    def st_begin(self, line):
        if self.accept_kw("TRAN", "TRANSACTION"):
            if self.peek().kind in ("word", "qid") and not self.is_kw(*_STATEMENT_WORDS):
                self.next()
            return ("begin_tran", line)
        body = []
        while not self.is_kw("END"):
            if self.peek().kind == "end":
                self.fail()
            if self.accept_op(";"):
                continue
            body.append(self.statement())
        self.next()
        return ("block", body, line)

    def _tran_tail(self):
        self.accept_kw("TRAN", "TRANSACTION", "WORK")
        tok = self.peek()
        if tok.kind == "qid" or (tok.kind == "word" and tok.up not in _STATEMENT_WORDS and not tok.text.startswith("@")):
            self.next()

    def st_save(self, line):
        if not self.accept_kw("TRAN", "TRANSACTION"):
            self.fail()
        tok = self.next()
        if tok.kind not in ("word", "qid"):
            self.fail(tok)
        return ("save_tran", line)

    def st_commit(self, line):
        self._tran_tail()
        return ("commit", line)

    def st_rollback(self, line):
        self._tran_tail()
        return ("rollback", line)

    def st_if(self, line):
        cond = self.condition()
        then = self.statement()
        other = None
        if self.accept_kw("ELSE"):
            other = self.statement()
        return ("if", cond, then, other, line)

    def st_waitfor(self, line):
        self.expect_kw("DELAY")
        return ("waitfor", self.expr(), line)

    def st_shutdown(self, line):
        if self.accept_kw("WITH"):
            self.expect_kw("NOWAIT")
        return ("shutdown", line)

    def _body_rest(self):
        # Views and procedures take the rest of the batch; keep its text as written.
        return self.text

    def st_create(self, line):
        kind = self.expect_kw("TABLE", "VIEW", "PROCEDURE", "PROC", "FUNCTION", "TRIGGER")
        name = self.object_name()
        if kind != "TABLE":
            self.pos = len(self.toks) - 1
            return ("create_obj", _object_kind(kind), name, self._body_rest(), False, line)
        self.expect_op("(")
        columns, constraints = [], []
        while True:
            if self.is_kw("CONSTRAINT", "PRIMARY", "UNIQUE"):
                constraints.append(self.table_constraint())
            else:
                columns.append(self.column_def())
            if not self.accept_op(","):
                break
        self.expect_op(")")
        self.storage_clause()
        return ("create_table", name, columns, constraints, line)

    def storage_clause(self):
        while self.accept_kw("ON", "TEXTIMAGE_ON"):
            if not self.accept_kw("PRIMARY"):
                self.ident()

    def column_def(self):
        col = {"name": self.ident(), "default": None, "identity": None, "nullable": True}
        col["kind"], col["length"] = self.type_name()
        while True:
            if self.accept_kw("IDENTITY"):
                seed, step = 1, 1
                if self.accept_op("("):
                    seed = self.signed_int()
                    self.expect_op(",")
                    step = self.signed_int()
                    self.expect_op(")")
                col["identity"] = (seed, step)
                col["nullable"] = False
            elif self.accept_kw("NOT"):
                self.expect_kw("NULL")
                col["nullable"] = False
            elif self.accept_kw("NULL"):
                col["nullable"] = True
            elif self.accept_kw("CONSTRAINT"):
                self.ident()
            elif self.accept_kw("DEFAULT"):
                col["default"] = self.expr()
            elif self.accept_kw("PRIMARY"):
                self.expect_kw("KEY")
                self.accept_kw("CLUSTERED", "NONCLUSTERED")
                col["nullable"] = False
            elif self.accept_kw("UNIQUE"):
                self.accept_kw("CLUSTERED", "NONCLUSTERED")
            elif self.accept_kw("COLLATE"):
                self.ident()
            else:
                return col

    def signed_int(self):
        neg = self.accept_op("-")
        tok = self.next()
        if tok.kind != "num":
            self.fail(tok)
        return -int(tok.value) if neg else int(tok.value)

    def table_constraint(self):
        name = self.ident() if self.accept_kw("CONSTRAINT") else None
        self.expect_kw("PRIMARY", "UNIQUE")
        self.accept_kw("KEY")
        self.accept_kw("CLUSTERED", "NONCLUSTERED")
        self.expect_op("(")
        while True:
            self.ident()
            self.accept_kw("ASC", "DESC")
            if not self.accept_op(","):
                break
        self.expect_op(")")
        if self.accept_kw("WITH"):
            depth = 0
            while True:  # index options are taken as written
                tok = self.next()
                if tok.kind == "end":
                    self.fail(tok)
                depth += (tok.text == "(") - (tok.text == ")")
                if depth == 0:
                    break
        self.storage_clause()
        return name

    def st_alter(self, line):
        kind = self.expect_kw("TABLE", "VIEW", "PROCEDURE", "PROC", "FUNCTION", "TRIGGER")
        name = self.object_name()
        if kind != "TABLE":
            self.pos = len(self.toks) - 1
            return ("create_obj", _object_kind(kind), name, self._body_rest(), True, line)
        if self.accept_kw("ADD"):
            if self.accept_kw("CONSTRAINT"):
                constraint = self.ident()
                if self.accept_kw("DEFAULT"):
                    expr = self.expr()
                    self.expect_kw("FOR")
                    return ("add_default", name, constraint, expr, self.ident(), line)
                self.pos -= 2
                self.table_constraint()
                return ("add_constraint", name, constraint, line)
            columns = [self.column_def()]
            while self.accept_op(","):
                columns.append(self.column_def())
            return ("add_columns", name, columns, line)
        if self.accept_kw("DROP"):
            if self.accept_kw("CONSTRAINT"):
                return ("drop_constraint", name, self.ident(), line)
            self.expect_kw("COLUMN")
            return ("drop_column", name, self.ident(), line)
        self.fail()

    def st_drop(self, line):
        kind = _object_kind(self.expect_kw("TABLE", "VIEW", "PROCEDURE", "PROC", "FUNCTION", "TRIGGER"))
        if_exists = False
        if self.is_kw("IF") and self.is_kw("EXISTS", k=1):
            self.next()
            self.next()
            if_exists = True
        names = [self.object_name()]
        while self.accept_op(","):
            names.append(self.object_name())
        return ("drop", kind, names, if_exists, line)

    def st_insert(self, line):
        self.accept_kw("INTO")
        name = self.object_name()
        cols = None
        if self.accept_op("("):
            cols = [self.ident()]
            while self.accept_op(","):
                cols.append(self.ident())
            self.expect_op(")")
        if self.accept_kw("DEFAULT"):
            self.expect_kw("VALUES")
            return ("insert", name, [], [[]], line)
        self.expect_kw("VALUES")
        rows = []
        while True:
            self.expect_op("(")
            values = [self.expr()]
            while self.accept_op(","):
                values.append(self.expr())
            self.expect_op(")")
            rows.append(values)
            if not self.accept_op(","):
                break
        return ("insert", name, cols, rows, line)

    def st_update(self, line):
        name = self.object_name()
        self.expect_kw("SET")
        sets = []
        while True:
            col = self.ident()
            self.expect_op("=")
            sets.append((col, self.expr()))
            if not self.accept_op(","):
                break
        where = self.condition() if self.accept_kw("WHERE") else None
        return ("update", name, sets, where, line)

    def st_delete(self, line):
        self.accept_kw("FROM")
        name = self.object_name()
        where = self.condition() if self.accept_kw("WHERE") else None
        return ("delete", name, where, line)

    def st_exec(self, line):
        if self.accept_op("("):
            # EXEC (string): the string's text runs as a batch of its own, in a scope of its own.
            text = self.expr()
            self.expect_op(")")
            return ("exec_sql", text, line)
        target = None
        if self.is_local() and self.is_op("=", 1):
            target = self.local_var(self.next(), 1)
            self.next()
        name = self.object_name()
        params = []
        while self._param_ahead(bool(params)):
            named = None
            if self.peek().kind == "word" and self.peek().text.startswith("@") and self.is_op("=", 1):
                named = self.next().text
                self.next()
            params.append((named, self.expr()))
            if not self.accept_op(","):
                break
        return ("exec", name, params, target, line)

    def _param_ahead(self, after_comma):
        tok = self.peek()
        if after_comma:
            return True
        if tok.kind == "word":
            return tok.text.startswith("@") and not tok.text.startswith("@@")
        return tok.kind in ("str", "nstr", "num") or self.is_op("-")

    st_execute = st_exec

    # -- conditions and expressions
    def condition(self):
        left = self.cond_and()
        while self.accept_kw("OR"):
            left = ("or", left, self.cond_and())
        return left

    def cond_and(self):
        left = self.cond_not()
        while self.accept_kw("AND"):
            left = ("and", left, self.cond_not())
        return left

    def cond_not(self):
        if self.accept_kw("NOT"):
            return ("not", self.cond_not())
        if self.accept_kw("EXISTS"):
            self.expect_op("(")
            self.expect_kw("SELECT")
            sel = self.select_body()
            self.expect_op(")")
            return ("exists", sel)
        if self.is_op("("):
            saved = self.pos
            try:
                self.next()
                cond = self.condition()
                self.expect_op(")")
                return cond
            except SyntaxFault:
                self.pos = saved
        return self.predicate()

    def predicate(self):
        left = self.expr()
        if self.accept_kw("IS"):
            negate = bool(self.accept_kw("NOT"))
            self.expect_kw("NULL")
            return ("isnull", left, negate)
        negate = bool(self.accept_kw("NOT"))
        if self.accept_kw("LIKE"):
            return ("like", left, self.expr(), negate)
        if self.accept_kw("IN"):
            self.expect_op("(")
            items = [self.expr()]
            while self.accept_op(","):
                items.append(self.expr())
            self.expect_op(")")
            return ("in", left, items, negate)
        if negate:
            self.fail()
        tok = self.peek()
        if tok.kind != "op" or tok.text not in _COMPARE:
            self.fail()
        self.next()
        return ("cmp", tok.text, left, self.expr())

    def expr(self):
        left = self.term()
        while self.peek().kind == "op" and self.peek().text in ("+", "-", "&", "|", "^"):
            op = self.next().text
            left = ("bin", op, left, self.term())
        return left

    def term(self):
        left = self.unary()
        while self.peek().kind == "op" and self.peek().text in ("*", "/", "%"):
            op = self.next().text
            left = ("bin", op, left, self.unary())
        return left

    def unary(self):
        if self.accept_op("-"):
            return ("neg", self.unary())
        if self.accept_op("+"):
            return self.unary()
        expr = self.primary()
        if self.accept_kw("COLLATE"):
            return ("collate", expr, self.ident())
        return expr

    def primary(self):
        tok = self.next()
        if tok.kind == "num":
            if "." in tok.value or "e" in tok.value.lower():
                return ("lit", VARCHAR, tok.value)
            return ("lit", INT, int(tok.value))
        if tok.kind == "str":
            return ("lit", VARCHAR, tok.value)
        if tok.kind == "nstr":
            return ("lit", NVARCHAR, tok.value)
        if tok.kind == "op" and tok.text == "(":
            if self.is_kw("SELECT"):
                self.next()
                sel = self.select_body()
                self.expect_op(")")
                return ("subquery", sel)
            inner = self.expr()
            self.expect_op(")")
            return inner
        if tok.kind == "qid":
            return self._column(tok.value)
        if tok.kind != "word":
            self.fail(tok)
        up = tok.up
        if up == "CASE":
            return self.case_expr()
        if up == "NULL":
            return ("lit", INT, None)
        if up.startswith("@@"):
            return ("var", up)
        if up == "CURRENT_TIMESTAMP":
            return ("fn", "GETDATE", [])
        if up == "CAST" and self.is_op("("):
            self.next()
            inner = self.expr()
            self.expect_kw("AS")
            kind, length = self.type_name(default_length=30)
            self.expect_op(")")
            return ("cast", inner, kind, length)
        if up == "CONVERT" and self.is_op("("):
            self.next()
            kind, length = self.type_name(default_length=30)
            self.expect_op(",")
            inner = self.expr()
            self.expect_op(")")
            return ("cast", inner, kind, length)
        if self.is_op("(") and up not in _STATEMENT_WORDS:
            self.next()
            args = []
            if self.accept_op("*"):
                args.append(("star",))
            elif not self.is_op(")"):
                args.append(self.expr())
                while self.accept_op(","):
                    args.append(self.expr())
            self.expect_op(")")
            return ("fn", up, args)
        if tok.text[0] == "@" and up not in _STATEMENT_WORDS:
            return ("lvar", self.local_var(tok, 2).casefold())
        if up in _STATEMENT_WORDS or tok.text[0] == "@":
            self.fail(tok)
        return self._column(tok.value)

    def case_expr(self):
        operand = None if self.is_kw("WHEN") else self.expr()
        whens = []
        while self.accept_kw("WHEN"):
            cond = self.condition() if operand is None else ("cmp", "=", operand, self.expr())
            self.expect_kw("THEN")
            whens.append((cond, self.expr()))
        if not whens:
            self.fail()
        other = self.expr() if self.accept_kw("ELSE") else ("lit", INT, None)
        self.expect_kw("END")
        return ("case", whens, other)

    def _column(self, name):
        qualifier = None
        while self.accept_op("."):
            qualifier, name = name, self.ident()
        return ("col", name, qualifier)


def _object_kind(word):
    return {"TABLE": "table", "VIEW": "view", "PROCEDURE": "procedure", "PROC": "procedure",
            "FUNCTION": "function", "TRIGGER": "trigger"}[word]


_parse_cache = {}


def parse_batch(text):
    """Statements of a batch, or raises SyntaxFault / SqlError; parse results are cached."""
    hit = _parse_cache.get(text)
    if hit is not None:
        return hit
    stmts = Parser(text).batch()
    if len(_parse_cache) > 1024:
        _parse_cache.clear()
    _parse_cache[text] = stmts
    return stmts


# ---------------------------------------------------------------- values

def fold(text):
    """Comparison key of names (identifiers, options): case-insensitive, trailing blanks ignored."""
    return text.rstrip(" ").casefold()


# The database's collation: SQL Server's install default for English locales.
DEFAULT_COLLATION = "SQL_Latin1_General_CP1_CI_AS"

# Letters a Windows collation compares as the two it stands for ('ß' as 'ss' comes with casefold).
_EXPANSIONS = str.maketrans({"ß": "ss", "æ": "ae", "Æ": "AE", "œ": "oe", "Œ": "OE"})


def collation_key(text, unicode, collation=None):
    """What two texts must share to compare equal under a collation. Trailing blanks never count. A
    binary collation compares code points; a Windows collation, and an SQL_ collation on Unicode
    data (varchar compared with nvarchar is converted to nvarchar first), compares by the Windows
    rules: case folding, letters that expand (ß, æ, œ); an SQL_ collation on two varchar values
    uses its code page's simple one-character sort order. _AI drops accents, _CS keeps case."""
    name = (collation or DEFAULT_COLLATION).upper()
    text = text.rstrip(" ")
    if "_BIN" in name:
        return text
    if "_AI" in name:
        text = "".join(ch for ch in unicodedata.normalize("NFD", text) if not unicodedata.combining(ch))
    sensitive = "_CS" in name
    if name.startswith("SQL_") and not unicode:
        return text if sensitive else text.lower()
    text = text.translate(_EXPANSIONS)
    if sensitive:
        return text.replace("ẞ", "SS")
    return text.casefold()


_DATE_FORMATS = ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d",
                 "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S", "%Y%m%d %H:%M:%S", "%Y%m%d")


def to_datetime(value):
    if value is None or isinstance(value, datetime.datetime):
        return value
    text = str(value).strip()
    for fmt in _DATE_FORMATS:
        try:
            return round_datetime(datetime.datetime.strptime(text, fmt))
        except ValueError:
            pass
    raise SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")


def round_datetime(value):
    """datetime keeps 1/300 s."""
    micro = round(value.microsecond / 1e6 * 300) * 1e6 / 300
    base = value.replace(microsecond=0)
    return base + datetime.timedelta(microseconds=round(micro))


def to_int(value):
    if value is None or isinstance(value, int):
        return value
    try:
        return int(str(value).strip())
    except ValueError:
        raise SqlError(245, 16, "Conversion failed when converting the varchar value '%s' to data type int." % value)


def to_text(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, datetime.datetime):
        return value.strftime("%b %d %Y %I:%M%p").replace(" 0", "  ")
    return str(value)


def convert(kind, value):
    if kind == INT:
        return to_int(value)
    if kind == DATETIME:
        return to_datetime(value)
    return to_text(value)


def utf16_units(text):
    """Length as nvarchar counts it: characters outside the BMP take two units."""
    return len(text) + sum(1 for ch in text if ord(ch) > 0xFFFF)


def varchar_text(text):
    """What a varchar column keeps of a text: characters outside its code page become '?', one for
    each UTF-16 unit."""
    try:
        text.encode(VARCHAR_CODEC)
        return text
    except UnicodeEncodeError:
        return "".join(_varchar_char(ch) for ch in text)


def _varchar_char(ch):
    try:
        ch.encode(VARCHAR_CODEC)
        return ch
    except UnicodeEncodeError:
        return "??" if ord(ch) > 0xFFFF else "?"
