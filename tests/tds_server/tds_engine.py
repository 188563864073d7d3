"""What the statements do: databases, objects, rows, transactions and the messages SQL Server sends."""

import datetime
import fnmatch
import json
import os
import re
import threading
import time

from tds_lookup import RowLookups
from tds_protocol import (CMD_DELETE, CMD_EXECUTE, CMD_INSERT, CMD_SELECT, CMD_UPDATE, DATETIME, INT, NVARCHAR,
                          VARCHAR)
from tds_sql import (Shutdown, SqlError, SyntaxFault, collation_key, convert, fold, parse_batch, round_datetime,
                     to_int, to_text, utf16_units, varchar_text)

SERVER_VERSION = "Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)"
_AGGREGATES = ("COUNT", "MAX", "MIN")
_PROC_BODY = re.compile(r"(?is)\s*(?:create|alter)\s+proc(?:edure)?\s.*?\bas\b(.*)")
_TICK = datetime.timedelta(microseconds=3334)


class Column:
    __slots__ = ("name", "kind", "length", "nullable", "identity", "default", "padded")

    def __init__(self, name, kind, length=0, nullable=True, identity=None, default=None, padded=True):
        self.name, self.kind, self.length = name, kind, length
        self.nullable, self.identity, self.default = nullable, identity, default
        # ANSI_PADDING as it was when the column was made: a varchar column made with it off
        # drops the trailing blanks of what it stores.
        self.padded = padded

    def meta(self):
        return (self.name, self.kind, self.length, self.nullable, self.identity is not None)


class DbObject:
    def __init__(self, kind, schema, name, object_id):
        self.kind, self.schema, self.name, self.object_id = kind, schema, name, object_id
        self.columns, self.rows, self.next_identity = [], [], None
        self.constraints, self.body, self.last_stamp = {}, "", None
        self.lookups = RowLookups()

    def column_index(self, name, qualifier=None):
        key = fold(name)
        for i, col in enumerate(self.columns):
            if fold(col.name) == key:
                return i
        raise SqlError(207, 16, "Invalid column name '%s'." % name)


class Relation:
    """The rows of a FROM clause with joins: the columns of every source side by side, each
    source known by its alias (or table name)."""

    def __init__(self, obj, alias):
        self.columns, self.rows = list(obj.columns), list(obj.rows)
        self.ranges = [(fold(alias), 0, len(obj.columns))]

    def column_index(self, name, qualifier=None):
        key = fold(name)
        hits = []
        for alias, start, end in self.ranges:
            if qualifier is not None and fold(qualifier) != alias:
                continue
            hits += [i for i in range(start, end) if fold(self.columns[i].name) == key]
        if qualifier is not None and not any(fold(qualifier) == r[0] for r in self.ranges):
            raise SqlError(4104, 16, 'The multi-part identifier "%s.%s" could not be bound.' % (qualifier, name))
        if not hits:
            raise SqlError(207, 16, "Invalid column name '%s'." % name)
        if len(hits) > 1:
            raise SqlError(209, 16, "Ambiguous column name '%s'." % name)
        return hits[0]


class Database:
    def __init__(self, name):
        self.name = name
        self.objects = {}  # (schema, name) folded -> DbObject


class Session:
    """Per-connection state."""

    def __init__(self, spid, login_name, database):
        self.spid, self.login_name, self.database = spid, login_name, database
        self.trancount, self.undo = 0, []
        self.options = {"ANSI_WARNINGS": False, "NOCOUNT": False, "QUOTED_IDENTIFIER": True}
        # Local temporary tables (#name) live in tempdb, seen by this session only, whatever
        # database is current, and go with the session.
        self.temp = Database("tempdb")


class Engine:
    def __init__(self, databases, state_file=None, server_name="QUILLMARK-TDS"):
        self.lock = threading.RLock()
        # Waiting for an application lock lets the other connections run.
        self.applock_changed = threading.Condition(self.lock)
        self.applocks = {}  # (database, principal, resource) -> [(spid, owner, mode)]
        self.clock = time.monotonic
        self.server_name = server_name
        self.state_file = state_file
        self.databases = {}
        self.next_object_id = 245575913
        self.dirty = False
        for name in databases:
            self.databases[fold(name)] = Database(name)
        if state_file and os.path.exists(state_file):
            self.load(state_file)

    # ------------------------------------------------------------ names

    def database(self, name):
        return self.databases.get(fold(name))

    def resolve(self, session, parts):
        if parts[-1].startswith("#") and not parts[-1].startswith("##"):
            return session.temp, "dbo", parts[-1]
        db_name = session.database
        if len(parts) == 3:
            db_name = parts[0]
        schema = parts[-2] if len(parts) >= 2 and parts[-2] else "dbo"
        db = self.database(db_name)
        return db, schema, parts[-1]

    def find(self, session, parts, kinds=("table",)):
        db, schema, name = self.resolve(session, parts)
        obj = db.objects.get((fold(schema), fold(name))) if db else None
        if obj is None or obj.kind not in kinds:
            raise SqlError(208, 16, "Invalid object name '%s'." % ".".join(parts))
        return db, obj

    # ------------------------------------------------------------ state file

    def load(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for db_data in data.get("databases", []):
            db = self.databases.setdefault(fold(db_data["name"]), Database(db_data["name"]))
            for o in db_data.get("objects", []):
                obj = DbObject(o["kind"], o["schema"], o["name"], o.get("object_id", self._new_id()))
                obj.body = o.get("body", "")
                obj.next_identity = o.get("next_identity")
                obj.constraints = dict(o.get("constraints", {}))
                for c in o.get("columns", []):
                    identity = tuple(c["identity"]) if c.get("identity") else None
                    default = ("fn", "GETDATE", []) if c.get("default") == "getdate()" else None
                    obj.columns.append(Column(c["name"], c["kind"], c.get("length", 0), c.get("nullable", True),
                                              identity, default, c.get("padded", True)))
                for r in o.get("rows", []):
                    obj.rows.append([convert(col.kind, v) for col, v in zip(obj.columns, r)])
                db.objects[(fold(obj.schema), fold(obj.name))] = obj
                self.next_object_id = max(self.next_object_id, obj.object_id + 1)

    def save(self):
        if not self.state_file or not self.dirty:
            return
        with self.lock:
            data = {"databases": [self._db_json(db) for db in self.databases.values()]}
            self.dirty = False
        tmp = self.state_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, default=lambda v: v.isoformat(sep=" "))
        os.replace(tmp, self.state_file)

    @staticmethod
    def _db_json(db):
        objects = []
        for obj in db.objects.values():
            objects.append({
                "kind": obj.kind, "schema": obj.schema, "name": obj.name, "object_id": obj.object_id,
                "body": obj.body, "next_identity": obj.next_identity, "constraints": obj.constraints,
                "columns": [{"name": c.name, "kind": c.kind, "length": c.length, "nullable": c.nullable,
                             "identity": c.identity, "default": "getdate()" if c.default else None,
                             "padded": c.padded}
                            for c in obj.columns],
                "rows": obj.rows})
        return {"name": db.name, "objects": objects}

    def _new_id(self):
        self.next_object_id += 1
        return self.next_object_id - 1

    # ------------------------------------------------------------ batches

    def run_batch(self, session, text, out):
        """Runs one batch, reporting through out (see Connection in tds_server)."""
        try:
            stmts = parse_batch(text)
        except SyntaxFault as fault:
            out.error(102, 15, "Incorrect syntax near '%s'." % fault.token.text, 1, fault.token.line)
            out.done(0, error=True)
            return
        except SqlError as e:
            out.error(e.number, e.cls, e.text, e.state, 1)
            out.done(0, error=True)
            return
        Executor(self, session, out).run_all(stmts)

    def end_session(self, session):
        """A connection that goes away rolls back what it left open and gives up its locks."""
        with self.lock:
            self._rollback(session)
            self._drop_applocks(session, ("session", "transaction"))

    def _rollback(self, session):
        for undo in reversed(session.undo):
            undo()
        session.undo.clear()
        session.trancount = 0
        self.dirty = True
        self._drop_applocks(session, ("transaction",))

    # ------------------------------------------------------------ application locks

    def take_applock(self, session, key, owner, mode, timeout_ms):
        """sp_getapplock's return code: 0 granted at once, 1 after waiting, -1 timed out."""
        deadline = None if timeout_ms < 0 else self.clock() + timeout_ms / 1000.0
        waited = False
        while not self._applock_free(session, key, mode):
            remaining = None if deadline is None else deadline - self.clock()
            if remaining is not None and remaining <= 0:
                return -1
            waited = True
            self.applock_changed.wait(remaining if remaining is not None else 0.2)
        held = self.applocks.setdefault(key, [])
        held.append((session.spid, owner, mode))
        return 1 if waited else 0

    def release_applock(self, session, key, owner):
        held = self.applocks.get(key, [])
        for i in range(len(held) - 1, -1, -1):
            if held[i][0] == session.spid and held[i][1] == owner:
                del held[i]
                self.applock_changed.notify_all()
                return True
        return False

    def _applock_free(self, session, key, mode):
        return all(spid == session.spid or mode in _COMPATIBLE[held_mode]
                   for spid, _owner, held_mode in self.applocks.get(key, []))

    def _drop_applocks(self, session, owners):
        for key, held in self.applocks.items():
            held[:] = [h for h in held if h[0] != session.spid or h[1] not in owners]
        self.applock_changed.notify_all()


class _Return(Exception):
    """RETURN: leaves the procedure (or the batch) with a return code."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


# A statement handler returns None (a plain DONE follows), _QUIET (it sent its own or none is due),
# or (cmd, count, has_result) for the DONE.
_QUIET = object()
# DONE CurCmd of the statement kinds that have one, as SQL Server numbers them.
_CMD = {"create_table": 0xC6, "add_default": 0xD8, "add_constraint": 0xD8, "drop_constraint": 0xD8,
        "add_columns": 0xD8, "drop_column": 0xD8}
_CMD_GOTO = 0xCA
_CREATE_CMD = {"view": 0xCF, "procedure": 0xDE, "trigger": 0xDD, "function": 0xB2}
_DROP_CMD = {"table": 0xC7, "view": 0xD0, "procedure": 0xDF, "trigger": 0xE1, "function": 0xB3}
# Statements that open a transaction when IMPLICIT_TRANSACTIONS is on and none is open.
_IMPLICIT = {"create_table", "drop", "add_default", "add_constraint", "drop_constraint", "add_columns",
             "drop_column", "insert", "update", "delete", "begin_tran"}
# @@OPTIONS bits of the SET options.
_OPTION_BITS = (("DISABLE_DEF_CNST_CHK", 1), ("IMPLICIT_TRANSACTIONS", 2), ("CURSOR_CLOSE_ON_COMMIT", 4),
                ("ANSI_WARNINGS", 8), ("ANSI_PADDING", 16), ("ANSI_NULLS", 32), ("ARITHABORT", 64),
                ("ARITHIGNORE", 128), ("QUOTED_IDENTIFIER", 256), ("NOCOUNT", 512), ("ANSI_NULL_DFLT_ON", 1024),
                ("ANSI_NULL_DFLT_OFF", 2048), ("CONCAT_NULL_YIELDS_NULL", 4096), ("NUMERIC_ROUNDABORT", 8192),
                ("XACT_ABORT", 16384))
# What SET ANSI_DEFAULTS switches together.
_ANSI_DEFAULTS = ("ANSI_NULLS", "ANSI_NULL_DFLT_ON", "ANSI_PADDING", "ANSI_WARNINGS", "CURSOR_CLOSE_ON_COMMIT",
                  "IMPLICIT_TRANSACTIONS", "QUOTED_IDENTIFIER")


class Executor:
    def __init__(self, engine, session, out):
        self.engine, self.session, self.out = engine, session, out
        self.vars = {}  # folded name -> [kind, length, value]: the batch's (or procedure's) local variables
        self.proc_failed = False

    def run_all(self, stmts):
        try:
            for stmt in stmts:
                self.run(stmt)
        except _Return:
            pass

    def run(self, stmt):
        try:
            if self._opens_transaction(stmt):
                self.implicit_begin()
            if stmt[0] == "waitfor":
                ended = self.st_waitfor(stmt)
            else:
                with self.engine.lock:
                    ended = getattr(self, "st_" + stmt[0])(stmt)
        except SqlError as e:
            self.out.error(e.number, e.cls, e.text, e.state, stmt[-1])
            if getattr(e, "nowait", False):
                self.out.flush()
            if e.cls >= 20:
                raise
            self.proc_failed = True
            self.out.done(self._cmd(stmt), error=True)
            return
        if ended is None:
            self.out.done(self._cmd(stmt))
        elif ended is not _QUIET:
            self.out.done(ended[0], ended[1], result=ended[2])

    @staticmethod
    def _cmd(stmt):
        if stmt[0] == "create_obj":
            return 0 if stmt[4] else _CREATE_CMD.get(stmt[1], 0)
        if stmt[0] == "drop":
            return _DROP_CMD.get(stmt[1], 0)
        return {"insert": CMD_INSERT, "update": CMD_UPDATE, "delete": CMD_DELETE, "select": CMD_SELECT,
                "exec": CMD_EXECUTE, "exec_sql": CMD_EXECUTE}.get(stmt[0], _CMD.get(stmt[0], 0))

    # ------------------------------------------------------------ implicit transactions

    def _opens_transaction(self, stmt):
        if not self.session.options.get("IMPLICIT_TRANSACTIONS") or self.session.trancount:
            return False
        kind = stmt[0]
        if kind == "create_obj":
            return not stmt[4]
        if kind == "select":
            return _reads_table(stmt[1])
        return kind in _IMPLICIT

    def implicit_begin(self):
        self.session.trancount = 1
        self.out.env_transaction(begin=True)

    # ------------------------------------------------------------ variables

    def st_declare(self, stmt):
        """A declaration alone sends nothing; one that initialises runs as an assignment and does."""
        for name, kind, length, expr in stmt[1]:
            self.vars[fold(name)] = [kind, length, None]
            if expr is not None:
                self.assign(name, self.eval(expr, None)[1])
        return None if any(item[3] is not None for item in stmt[1]) else _QUIET

    def assign(self, name, value):
        var = self.vars[fold(name)]
        var[2] = fit(var[0], var[1], value)

    def st_set_var(self, stmt):
        self.assign(stmt[1], self.eval(stmt[2], None)[1])

    def st_return(self, stmt):
        code = None if stmt[1] is None else to_int(self.eval(stmt[1], None)[1])
        raise _Return(code)

    # ------------------------------------------------------------ session statements

    def st_use(self, stmt):
        db = self.engine.database(stmt[1])
        if db is None:
            raise SqlError(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly." % stmt[1])
        old, self.session.database = self.session.database, db.name
        self.out.env_database(db.name, old)
        self.out.info(5701, 0, "Changed database context to '%s'." % db.name, 2, stmt[-1])

    def st_set(self, stmt):
        opt, value = stmt[1], stmt[2]
        if isinstance(opt, tuple):
            for name in opt:
                self.session.options[name] = value
                if name == "ANSI_DEFAULTS":
                    self.session.options.update((each, value) for each in _ANSI_DEFAULTS)
        elif opt == "LANGUAGE":
            self.out.env_language("us_english")
            self.out.info(5703, 0, "Changed language setting to us_english.", 1, stmt[-1])
        else:
            self.session.options[opt] = value

    def st_print(self, stmt):
        value = self.eval(stmt[1], None)[1]
        self.out.info(0, 0, "" if value is None else to_text(value), 1, stmt[-1])

    def st_raiserror(self, stmt):
        args = [self.eval(a, None)[1] for a in stmt[1]]
        msg, severity, state = args[0], to_int(args[1]), to_int(args[2])
        if isinstance(msg, int):
            number = msg
            text = ("Error %d, severity %d, state %d was raised, but no message with that error number was found "
                    "in sys.messages. If error is larger than 50000, make sure the user-defined message is added "
                    "using sp_addmessage." % (msg, severity, state))
            number, severity = 18054, 16
        else:
            number, text = 50000, _format_message(msg or "", args[3:])
        severity = max(0, min(severity, 25))
        state = max(0, min(state, 255))
        if severity > 10:
            error = SqlError(number, severity, text, state)
            error.nowait = "NOWAIT" in stmt[2]
            raise error
        # SQL Server sends severity 10 as class 0, so clients see an informational message.
        self.out.info(number, 0 if severity == 10 else severity, text, state, stmt[-1])
        if "NOWAIT" in stmt[2]:
            # NOWAIT sends what the output buffer holds at once, earlier PRINTs included.
            self.out.flush()

    def st_waitfor(self, stmt):
        text = to_text(self.eval(stmt[1], None)[1]) or ""
        parts = text.split(":")
        try:
            if len(parts) == 2:
                parts.append("0")
            seconds = int(parts[0]) * 3600 + int(parts[1]) * 60 + float(parts[2])
        except (ValueError, IndexError):
            raise SqlError(148, 15, "Incorrect time syntax in time string '%s' used with WAITFOR." % text)
        self.out.wait(seconds)

    def st_shutdown(self, stmt):
        self.out.info(0, 0, "Server shut down by request from login %s." % self.session.login_name, 1, stmt[-1])
        raise Shutdown()

    # ------------------------------------------------------------ transactions

    def st_begin_tran(self, stmt):
        self.session.trancount += 1
        if self.session.trancount == 1:
            self.out.env_transaction(begin=True)

    def st_save_tran(self, stmt):
        if self.session.trancount == 0:
            raise SqlError(628, 16, "Cannot issue SAVE TRANSACTION when there is no active transaction.")

    def st_commit(self, stmt):
        if self.session.trancount == 0:
            raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.session.trancount -= 1
        if self.session.trancount == 0:
            self.session.undo.clear()
            self.engine._drop_applocks(self.session, ("transaction",))
            self.out.env_transaction(begin=False)

    def st_rollback(self, stmt):
        if self.session.trancount == 0:
            raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
        self.engine._rollback(self.session)
        self.out.env_transaction(begin=False, rollback=True)

    def remember(self, undo):
        self.engine.dirty = True
        if self.session.trancount > 0:
            self.session.undo.append(undo)

    # ------------------------------------------------------------ control flow

    def run_inner(self, stmt):
        if stmt[0] == "waitfor":
            self.engine.lock.release()
            try:
                self.run(stmt)
            finally:
                self.engine.lock.acquire()
        else:
            self.run(stmt)

    def st_exec_sql(self, stmt):
        """EXEC (string): compiled when it runs, as a batch of its own; its statements end in
        DONEINPROC, as a procedure's do, and the transaction is the session's."""
        text = to_text(self.eval(stmt[1], None)[1]) or ""
        try:
            stmts = parse_batch(text)
        except SyntaxFault as fault:
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % fault.token.text)
        inner = Executor(self.engine, self.session, self.out)
        self.out.proc_enter()
        try:
            for each in stmts:
                inner.run_inner(each)
        finally:
            self.out.depth -= 1

    def st_block(self, stmt):
        for inner in stmt[1]:
            self.run_inner(inner)
        return _QUIET

    def st_if(self, stmt):
        taken = self.test(stmt[1], None)
        self.out.done(0)  # the condition is a statement of its own
        branch = stmt[2] if taken else stmt[3]
        if branch is not None:
            self.run_inner(branch)
        if taken and stmt[3] is not None:
            self.out.done(_CMD_GOTO)  # the jump over the ELSE branch
        return _QUIET

    def st_exec(self, stmt):
        _, parts, params, target, _line = stmt
        system = _SYSTEM_PROCS.get(fold(parts[-1])) if len(parts) == 1 or fold(parts[-2]) in ("", "sys", "dbo") else None
        if system is not None:
            args = self._proc_args(parts[-1], params)
            self.out.proc_enter()
            self.proc_failed = False
            code = getattr(self, system)(args)
            # The procedure's one statement; what it counts is not known.
            self.out.done(CMD_SELECT, 1, error=self.proc_failed)
        else:
            code = self._run_procedure(parts)
        self.out.proc_exit(code)
        if target is not None:
            self.assign(target, code)
        return _QUIET

    def _run_procedure(self, parts):
        try:
            _, proc = self.engine.find(self.session, parts, ("procedure",))
        except SqlError:
            raise SqlError(2812, 16, "Could not find stored procedure '%s'." % ".".join(parts))
        body = _PROC_BODY.match(proc.body)
        try:
            stmts = parse_batch(body.group(1) if body else "")
        except SyntaxFault as fault:
            raise SqlError(102, 15, "Incorrect syntax near '%s'." % fault.token.text)
        inner = Executor(self.engine, self.session, self.out)  # a scope of its own
        self.out.proc_enter()
        try:
            for each in stmts:
                inner.run_inner(each)
        except _Return as r:
            return 0 if r.code is None else r.code
        return 0

    # ------------------------------------------------------------ application locks

    def _proc_args(self, proc, params):
        """Named arguments of a system procedure, by folded name without the @."""
        names = _PROC_PARAMS[fold(proc)]
        args = {}
        for i, (named, expr) in enumerate(params):
            if named is None:
                if i >= len(names):
                    raise SqlError(8144, 16, "Procedure or function %s has too many arguments specified." % proc)
                key = names[i]
            else:
                key = fold(named[1:])
                if key not in names:
                    raise SqlError(8145, 16, "%s is not a parameter for procedure %s." % (named, proc))
            args[key] = self.eval(expr, None)[1]
        return args

    def _col_length(self, table, column):
        """COL_LENGTH: the column's defined length in bytes; NULL for no such table or column."""
        if table is None or column is None:
            return None
        try:
            obj = self.engine.find(self.session, [p.strip("[]") for p in table.split(".")])[1]
        except SqlError:
            return None
        for col in obj.columns:
            if fold(col.name) == fold(column):
                if col.kind == NVARCHAR:
                    return 2 * col.length
                return col.length if col.kind == VARCHAR else _FIXED_BYTES.get(col.kind, col.length)
        return None

    def _applock_test(self, principal, resource, mode, owner):
        """APPLOCK_TEST: 1 when the lock could be granted to this session now, 0 when not; it
        takes nothing and never waits. Arguments SQL Server refuses are not modelled: NULL."""
        args = {"dbprincipal": principal, "resource": resource, "lockowner": owner}
        key, owner = self._lock_key(args), self._lock_owner(args)
        lock_mode = _LOCK_MODES.get(fold(mode or ""))
        if key[2] is None or lock_mode is None or owner is None:
            return None
        return 1 if self.engine._applock_free(self.session, key, lock_mode) else 0

    def _lock_key(self, args):
        resource = to_text(args.get("resource"))
        principal = to_text(args.get("dbprincipal")) or "public"
        return fold(self.session.database), principal, resource[:255] if resource is not None else None

    def _lock_owner(self, args):
        owner = fold(to_text(args.get("lockowner")) or "Transaction")
        return owner if owner in ("transaction", "session") else None

    def sp_getapplock(self, args):
        key, owner = self._lock_key(args), self._lock_owner(args)
        mode = _LOCK_MODES.get(fold(to_text(args.get("lockmode")) or ""))
        if key[2] is None or mode is None or owner is None:
            return -999
        if owner == "transaction" and self.session.trancount == 0:
            return -999
        timeout = args.get("locktimeout")
        timeout = -1 if timeout is None else to_int(timeout)
        return self.engine.take_applock(self.session, key, owner, mode, timeout)

    def sp_releaseapplock(self, args):
        key, owner = self._lock_key(args), self._lock_owner(args)
        if key[2] is None or owner is None:
            return -999
        if not self.engine.release_applock(self.session, key, owner):
            self.out.error(1223, 16, "Cannot release the application lock (Database Principal: '%s', Resource: "
                                     "'%s') because it is not currently held." % (key[1], key[2]), 1, 1)
            self.proc_failed = True
            return -999
        return 0

    # ------------------------------------------------------------ objects

    def st_create_table(self, stmt):
        _, parts, columns, constraints, _line = stmt
        db, schema, name = self._target(parts)
        key = (fold(schema), fold(name))
        if key in db.objects:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        obj = DbObject("table", schema, name, self.engine._new_id())
        for c in columns:
            if c["identity"] and c["kind"] != INT:
                raise SqlError(2749, 16, "Identity column '%s' must be of data type int, bigint, smallint, tinyint, "
                                         "or decimal or numeric with a scale of 0, and constrained to be nonnullable." % c["name"])
            obj.columns.append(self._column(c))
            if c["identity"]:
                obj.next_identity = c["identity"][0]
        db.objects[key] = obj
        self.remember(lambda: db.objects.pop(key, None))

    def st_create_obj(self, stmt):
        _, kind, parts, body, is_alter, _line = stmt
        db, schema, name = self._target(parts)
        key = (fold(schema), fold(name))
        existing = db.objects.get(key)
        if is_alter:
            if existing is None or existing.kind != kind:
                raise SqlError(208, 16, "Invalid object name '%s'." % name)
            old_body, existing.body = existing.body, body
            self.remember(lambda: setattr(existing, "body", old_body))
            return
        if existing is not None:
            raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)
        obj = DbObject(kind, schema, name, self.engine._new_id())
        obj.body = body
        db.objects[key] = obj
        self.remember(lambda: db.objects.pop(key, None))

    def _column(self, c):
        return Column(c["name"], c["kind"], c["length"], c["nullable"], c["identity"], c["default"],
                      bool(self.session.options.get("ANSI_PADDING")))

    def _target(self, parts):
        db, schema, name = self.engine.resolve(self.session, parts)
        if db is None:
            raise SqlError(2702, 16, "Database '%s' does not exist." % parts[0])
        return db, schema, name

    def st_drop(self, stmt):
        _, kind, names, if_exists, _line = stmt
        for parts in names:
            db, schema, name = self._target(parts)
            key = (fold(schema), fold(name))
            obj = db.objects.get(key)
            if obj is None or obj.kind != kind:
                if if_exists:
                    continue
                raise SqlError(3701, 11, "Cannot drop the %s '%s', because it does not exist or you do not have "
                                         "permission." % (kind, name))
            del db.objects[key]
            self.remember(lambda db=db, key=key, obj=obj: db.objects.__setitem__(key, obj))

    def st_add_default(self, stmt):
        _, parts, constraint, expr, column, _line = stmt
        db, obj = self.engine.find(self.session, parts)
        self._claim_constraint(db, constraint)
        col = obj.columns[obj.column_index(column)]
        if col.default is not None:
            raise SqlError(1781, 16, "Column already has a DEFAULT bound to it.")
        col.default = expr
        obj.constraints[constraint] = column

        def undo():
            col.default = None
            obj.constraints.pop(constraint, None)
        self.remember(undo)

    def st_add_constraint(self, stmt):
        db, obj = self.engine.find(self.session, stmt[1])
        self._claim_constraint(db, stmt[2])
        obj.constraints[stmt[2]] = None
        self.remember(lambda: obj.constraints.pop(stmt[2], None))

    def _claim_constraint(self, db, name):
        for other in db.objects.values():
            if fold(name) in (fold(c) for c in other.constraints):
                raise SqlError(2714, 16, "There is already an object named '%s' in the database." % name)

    def st_drop_constraint(self, stmt):
        db, obj = self.engine.find(self.session, stmt[1])
        match = [c for c in obj.constraints if fold(c) == fold(stmt[2])]
        if not match:
            raise SqlError(3728, 16, "'%s' is not a constraint." % stmt[2])
        column = obj.constraints.pop(match[0])
        col = obj.columns[obj.column_index(column)] if column else None
        old = col.default if col else None
        if col:
            col.default = None

        def undo():
            obj.constraints[match[0]] = column
            if col:
                col.default = old
        self.remember(undo)

    def st_add_columns(self, stmt):
        db, obj = self.engine.find(self.session, stmt[1])
        snapshot = self._shape(obj)
        obj.lookups.forget()
        for c in stmt[2]:
            obj.columns.append(self._column(c))
            for r in obj.rows:
                r.append(None)
        self.remember(lambda: self._restore(obj, snapshot))

    def st_drop_column(self, stmt):
        db, obj = self.engine.find(self.session, stmt[1])
        i = obj.column_index(stmt[2])
        snapshot = self._shape(obj)
        obj.lookups.forget()
        del obj.columns[i]
        for r in obj.rows:
            del r[i]
        self.remember(lambda: self._restore(obj, snapshot))

    @staticmethod
    def _shape(obj):
        return list(obj.columns), list(obj.rows), [list(r) for r in obj.rows]

    @staticmethod
    def _restore(obj, snapshot):
        # The rows themselves get their values back, so the undoing of earlier statements of the
        # transaction still finds the rows it knows.
        obj.columns, obj.rows = snapshot[0], snapshot[1]
        for row, values in zip(snapshot[1], snapshot[2]):
            row[:] = values
        obj.lookups.forget()

    # ------------------------------------------------------------ rows

    def st_insert(self, stmt):
        _, parts, names, value_rows, _line = stmt
        db, obj = self.engine.find(self.session, parts)
        if names is None:
            targets = [i for i, c in enumerate(obj.columns) if c.identity is None]
        else:
            targets = [obj.column_index(n) for n in names]
        for i in targets:
            if obj.columns[i].identity is not None:
                raise SqlError(544, 16, "Cannot insert explicit value for identity column in table '%s' when "
                                        "IDENTITY_INSERT is set to OFF." % obj.name)
        new_rows = []
        for values in value_rows:
            if len(values) != len(targets):
                raise SqlError(213 if names is None else 109, 16,
                               "Column name or number of supplied values does not match table definition."
                               if names is None else
                               "There are more columns in the INSERT statement than values specified in the VALUES clause. "
                               "The number of values in the VALUES clause must match the number of columns specified in "
                               "the INSERT statement.")
            new_rows.append(self._new_row(obj, dict(zip(targets, values))))
        for r in new_rows:
            self._stamp_and_number(obj, r)
            obj.rows.append(r)
        # A rollback takes back these rows only: other sessions' rows stay, and identity values
        # once handed out are not reused.
        self.remember(lambda: self._remove_rows(obj, new_rows))
        return CMD_INSERT, len(new_rows), False

    @staticmethod
    def _remove_rows(obj, rows):
        mine = {id(r) for r in rows}
        obj.rows = [r for r in obj.rows if id(r) not in mine]

    @staticmethod
    def _restore_rows(obj, snapshot):
        obj.rows, obj.next_identity, obj.last_stamp = snapshot[1], snapshot[2], snapshot[3]

    def _new_row(self, obj, given):
        row = []
        for i, col in enumerate(obj.columns):
            if i in given:
                value = self.store(obj, col, self.eval(given[i], None)[1])
            elif col.identity is not None:
                value = "identity"
            elif col.default is not None:
                value = "default"
            else:
                value = None
            if value is None and not col.nullable:
                raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s.%s.%s'; column does "
                                        "not allow nulls. INSERT fails." % (col.name, self.session.database, obj.schema, obj.name), 2)
            row.append(value)
        return row

    def _stamp_and_number(self, obj, row):
        for i, col in enumerate(obj.columns):
            if row[i] == "identity":
                row[i] = obj.next_identity
                obj.next_identity += col.identity[1]
            elif row[i] == "default":
                value = self.eval(col.default, None)[1]
                if isinstance(value, datetime.datetime):
                    # Rows inserted one after the other keep distinct, rising stamps.
                    if obj.last_stamp is not None and value <= obj.last_stamp:
                        value = obj.last_stamp + _TICK
                    obj.last_stamp = value
                row[i] = self.store(obj, col, value)

    def store(self, obj, col, value):
        value = convert(col.kind, value)
        if isinstance(value, str):
            if col.kind == VARCHAR:
                value = varchar_text(value) if col.padded else varchar_text(value).rstrip(" ")
            if utf16_units(value) > col.length:
                # Only cutting off blanks goes without the warning.
                if self.session.options.get("ANSI_WARNINGS") and utf16_units(value.rstrip(" ")) > col.length:
                    raise SqlError(8152, 16, "String or binary data would be truncated.", 14)
                value = fit(col.kind, col.length, value)
        elif isinstance(value, datetime.datetime):
            value = round_datetime(value)
        return value

    def st_update(self, stmt):
        _, parts, sets, where, _line = stmt
        db, obj = self.engine.find(self.session, parts)
        targets = [(obj.column_index(c), e) for c, e in sets]
        columns = {i for i, _ in targets}
        changed = []  # (row, its values before)
        try:
            for r in self._candidates(obj, where):
                if where is None or self.test(where, (obj, r)):
                    updates = [(i, self.store(obj, obj.columns[i], self.eval(e, (obj, r))[1])) for i, e in targets]
                    for i, value in updates:
                        if value is None and not obj.columns[i].nullable:
                            raise SqlError(515, 16, "Cannot insert the value NULL into column '%s', table '%s'; "
                                                    "column does not allow nulls. UPDATE fails."
                                                    % (obj.columns[i].name, obj.name), 2)
                    changed.append((r, list(r)))
                    obj.lookups.forget(columns)
                    for i, value in updates:
                        r[i] = value
        except SqlError:
            # A statement that fails changes nothing.
            self._put_back(obj, changed, columns)
            raise
        self.remember(lambda: self._put_back(obj, changed, columns))
        return CMD_UPDATE, len(changed), False

    @staticmethod
    def _put_back(obj, changed, columns):
        for row, values in changed:
            row[:] = values
        obj.lookups.forget(columns)

    def st_delete(self, stmt):
        _, parts, where, _line = stmt
        db, obj = self.engine.find(self.session, parts)
        snapshot = (obj.columns, list(obj.rows), obj.next_identity, obj.last_stamp)
        if where is None:
            keep = []
        else:
            gone = {id(r) for r in self._candidates(obj, where) if self.test(where, (obj, r))}
            keep = [r for r in obj.rows if id(r) not in gone]
        count = len(obj.rows) - len(keep)
        obj.rows = keep
        self.remember(lambda: self._restore_rows(obj, snapshot))
        return CMD_DELETE, count, False

    # ------------------------------------------------------------ select

    def st_select(self, stmt):
        sel = stmt[1]
        assigns = [item for item in sel["items"] if item[0] == "assign"]
        if assigns:
            return CMD_SELECT, self._select_assign(sel, assigns), False
        columns, rows = self.select(sel)
        self.out.result(columns, rows)
        return CMD_SELECT, len(rows), True

    def _select_assign(self, sel, assigns):
        """SELECT @a = expr ...: every row assigns in turn, so the last one's values stay."""
        if len(assigns) != len(sel["items"]):
            raise SqlError(141, 15, "A SELECT statement that assigns a value to a variable must not be combined "
                                    "with data-retrieval operations.")
        obj = self.relation(sel) if sel["from"] else None
        rows = self._filtered(sel, obj)
        for r in rows:
            for _, name, expr in assigns:
                self.assign(name, self.eval(expr, None if obj is None else (obj, r))[1])
        return len(rows)

    def source(self, parts):
        if len(parts) >= 2 and fold(parts[-2]) == "information_schema" and fold(parts[-1]) == "tables":
            db = self.engine.database(parts[0]) if len(parts) == 3 else self.engine.database(self.session.database)
            obj = DbObject("view", "INFORMATION_SCHEMA", "TABLES", 0)
            obj.columns = [Column("TABLE_CATALOG", NVARCHAR, 128), Column("TABLE_SCHEMA", NVARCHAR, 128),
                           Column("TABLE_NAME", NVARCHAR, 128, False), Column("TABLE_TYPE", VARCHAR, 10)]
            obj.rows = [[db.name, o.schema, o.name, "BASE TABLE" if o.kind == "table" else "VIEW"]
                        for o in db.objects.values() if o.kind in ("table", "view")] if db else []
            return obj
        return self.engine.find(self.session, parts)[1]

    def values_source(self, values):
        """A VALUES list as a table: each column takes the type of its first row's value."""
        rows = [[self.eval(e, None) for e in row] for row in values["values"]]
        if any(len(row) != len(values["columns"]) for row in rows):
            raise SqlError(8158, 16, "The table value constructor and its column list differ in column count.")
        obj = DbObject("view", "", "values", 0)
        for i, name in enumerate(values["columns"]):
            kind = rows[0][i][0]
            texts = [utf16_units(r[i][1]) for r in rows if isinstance(r[i][1], str)]
            obj.columns.append(Column(name, kind, max(texts, default=1)))
        obj.rows = [[convert(col.kind, v) for col, (_, v) in zip(obj.columns, row)] for row in rows]
        return obj

    def from_source(self, source):
        return self.values_source(source) if isinstance(source, dict) else self.source(source)

    def relation(self, sel):
        """What FROM names: a table as it is, or the joined rows of several sources."""
        first = self.from_source(sel["from"])
        if not sel.get("joins"):
            return first
        rel = Relation(first, sel["alias"] or sel["from"][-1])
        for source, alias, cond, outer in sel["joins"]:
            self.join(rel, self.from_source(source), alias or source[-1], cond, outer)
        return rel

    def join(self, rel, right, alias, cond, outer):
        """Joins right to the rows so far; outer (LEFT JOIN) keeps unmatched rows with nulls."""
        left_rows, width = rel.rows, len(rel.columns)
        rel.columns += right.columns
        rel.ranges.append((fold(alias), width, len(rel.columns)))
        # ON a = b AND more: the equality picks the candidates, the whole condition decides.
        key_cond = cond[1] if cond[0] == "and" else cond
        pair = self._text_equijoin(rel, key_cond, width, alias)
        if pair is None:
            def matches(l):
                return [r for r in right.rows if self.test(cond, (rel, l + r))]
        else:
            # Equal texts under the collation: match through a table of comparison keys.
            lexpr, rexpr = pair
            lvals = [self.eval(lexpr, (rel, l)) for l in left_rows]
            rvals = [self.eval(rexpr, (right, r)) for r in right.rows]
            kinds = {k for k, _ in lvals + rvals}
            if not kinds <= {VARCHAR, NVARCHAR}:
                def matches(l):
                    return [r for r in right.rows if self.test(cond, (rel, l + r))]
            else:
                unicode = NVARCHAR in kinds
                collation = _explicit_collation(key_cond[2]) or _explicit_collation(key_cond[3])
                by_key = {}
                for r, (_, v) in zip(right.rows, rvals):
                    if v is not None:
                        by_key.setdefault(collation_key(v, unicode, collation), []).append(r)
                left_keys = {id(l): (None if v is None else collation_key(v, unicode, collation))
                             for l, (_, v) in zip(left_rows, lvals)}

                def matches(l):
                    key = left_keys[id(l)]
                    found = by_key.get(key, []) if key is not None else []
                    if key_cond is not cond:
                        found = [r for r in found if self.test(cond, (rel, l + r))]
                    return found
        nulls = [None] * len(right.columns)
        rows = []
        for l in left_rows:
            found = matches(l)
            rows += [l + r for r in found] if found else ([l + nulls] if outer else [])
        rel.rows = rows

    @staticmethod
    def _text_equijoin(rel, cond, width, alias):
        """(left expression, right expression) when cond is an equality whose sides each read one
        side of the join only, else None."""
        if cond[0] != "cmp" or cond[1] != "=":
            return None
        sides = [_join_side(e, rel, width, alias) for e in (cond[2], cond[3])]
        if sides == ["L", "R"]:
            return cond[2], cond[3]
        if sides == ["R", "L"]:
            return cond[3], cond[2]
        return None

    def _candidates(self, obj, where):
        """The rows of a table WHERE can hold for: when it requires a text column to equal a text
        constant, only the rows whose column does (in table order), else every row."""
        if where is None or not isinstance(obj, DbObject) or obj.kind != "table":
            return obj.rows
        for cond in _conjuncts(where):
            found = self._equal_rows(obj, cond)
            if found is not None:
                return found
        return obj.rows

    def _equal_rows(self, obj, cond):
        if cond[0] != "cmp" or cond[1] != "=":
            return None
        for column, other in ((cond[2], cond[3]), (cond[3], cond[2])):
            bare = column[1] if column[0] == "collate" else column
            if bare[0] != "col" or not _constant(other):
                continue
            try:
                i = obj.column_index(bare[1], bare[2])
                kind, value = self.eval(other, None)
            except SqlError:
                return None  # reading the rows raises it, if there are rows
            col_kind = obj.columns[i].kind
            if col_kind not in (VARCHAR, NVARCHAR) or kind not in (VARCHAR, NVARCHAR) or not isinstance(value, str):
                return None
            collation = _explicit_collation(cond[2]) or _explicit_collation(cond[3])
            return obj.lookups.rows(obj.rows, i, NVARCHAR in (col_kind, kind), collation, value)
        return None

    def _filtered(self, sel, obj):
        """The rows a SELECT goes through: WHERE, ORDER BY, TOP."""
        rows = [None] if obj is None else self._candidates(obj, sel["where"])
        if sel["where"] is not None:
            rows = [r for r in rows if self.test(sel["where"], (obj, r) if obj else None)]
        for expr, desc in reversed(sel["order"]):
            rows = sorted(rows, key=lambda r: _sort_key(self.eval(expr, (obj, r))[1]), reverse=desc)
        if sel["top"] is not None:
            rows = rows[:sel["top"]]
        return rows

    def select(self, sel):
        obj = self.relation(sel) if sel["from"] else None
        rows = self._filtered(sel, obj)
        if sel.get("group"):
            return self._aggregate(sel, obj, self._groups(sel["group"], obj, rows))
        if any(i[0] != "star" and i[0][0] == "fn" and i[0][1] in _AGGREGATES for i in sel["items"]):
            return self._aggregate(sel, obj, [rows])
        columns, getters = [], []
        for item in sel["items"]:
            if item[0] == "star":
                if obj is None:
                    raise SqlError(263, 16, "Must specify table to select from.")
                for i, col in enumerate(obj.columns):
                    columns.append(col.meta())
                    getters.append(lambda r, i=i: r[i])
                continue
            expr, alias = item
            meta, getter = self._projection(expr, alias, obj)
            columns.append(meta)
            getters.append(getter)
        return columns, [[g(r) for g in getters] for r in rows]

    def _projection(self, expr, alias, obj):
        if expr[0] == "col" and obj is not None:
            i = obj.column_index(expr[1], expr[2])
            col = obj.columns[i]
            return (alias or col.name, col.kind, col.length, col.nullable, col.identity is not None), lambda r: r[i]
        if expr[0] == "case" and obj is not None and not obj.rows:
            kind, value = self._case_kind(expr, obj), None
        else:
            kind, value = self.eval(expr, None if obj is None else (obj, obj.rows[0] if obj.rows else None))
        nullable = value is None or expr[0] not in ("lit", "var")
        typed = self.type_of(expr, None if obj is None else (obj, None))
        if typed is not None and typed[0] == kind:
            length = typed[1]
        elif obj is None:
            length = len(value) if isinstance(value, str) else (30 if kind in (VARCHAR, NVARCHAR) else 0)
        else:
            length = 8000 if kind in (VARCHAR, NVARCHAR) else 0
        if obj is None:
            return (alias, kind, length, nullable, False), lambda r, v=value: v
        return (alias, kind, length, True, False), lambda r: self.eval(expr, (obj, r))[1]

    def _case_kind(self, expr, obj):
        """The type of a CASE over no rows: that of its first result."""
        result = expr[1][0][1]
        if result[0] == "col":
            return obj.columns[obj.column_index(result[1], result[2])].kind
        return self.eval(result, None)[0]

    def _groups(self, exprs, obj, rows):
        """GROUP BY: the rows in groups of equal values, texts equal under the collation."""
        groups = {}
        for r in rows:
            key = []
            for expr in exprs:
                kind, value = self.eval(expr, (obj, r))
                if isinstance(value, str):
                    value = collation_key(value, kind == NVARCHAR, _explicit_collation(expr))
                key.append(value)
            groups.setdefault(tuple(key), []).append(r)
        return list(groups.values())

    def _aggregate(self, sel, obj, groups):
        """One row per group: aggregates over the group's rows, other items (grouped ones) from
        its first row. Without GROUP BY the one group is every row."""
        columns, rows = [], [[] for _ in groups]
        for item in sel["items"]:
            if item[0] == "star" or (item[0][0] != "fn" or item[0][1] not in _AGGREGATES) and not sel.get("group"):
                raise SqlError(8120, 16, "Column is invalid in the select list because it is not contained in "
                                         "either an aggregate function or the GROUP BY clause.")
            expr, alias = item
            if expr[0] != "fn" or expr[1] not in _AGGREGATES:
                meta, getter = self._projection(expr, alias, obj)
                columns.append(meta)
                for row, group in zip(rows, groups):
                    row.append(getter(group[0]))
                continue
            _, name, args = expr
            if name == "COUNT":
                columns.append((alias, INT, 0, False, False))
                for row, group in zip(rows, groups):
                    row.append(len(group))
                continue
            kind = INT
            for row, group in zip(rows, groups):
                picked = [self.eval(args[0], (obj, r)) for r in group]
                present = [v for _, v in picked if v is not None]
                kind = picked[0][0] if picked else kind
                row.append((max if name == "MAX" else min)(present, key=_sort_key) if present else None)
            columns.append((alias, kind, 8000 if kind in (VARCHAR, NVARCHAR) else 0, True, False))
        return columns, rows

    # ------------------------------------------------------------ expressions

    def test(self, cond, ctx):
        op = cond[0]
        if op == "and":
            return self.test(cond[1], ctx) and self.test(cond[2], ctx)
        if op == "or":
            return self.test(cond[1], ctx) or self.test(cond[2], ctx)
        if op == "not":
            return not self.test(cond[1], ctx)
        if op == "exists":
            return bool(self.select(cond[1])[1])
        if op == "isnull":
            return (self.eval(cond[1], ctx)[1] is None) != cond[2]
        if op == "like":
            value, pattern = self.eval(cond[1], ctx)[1], self.eval(cond[2], ctx)[1]
            if value is None or pattern is None:
                return False
            glob = str(pattern).replace("[", "[[]").replace("%", "*").replace("_", "?")
            return fnmatch.fnmatchcase(fold(str(value)), fold(glob)) != cond[3]
        if op == "in":
            value = self.eval(cond[1], ctx)
            hit = any(_compare("=", value, self.eval(e, ctx)) for e in cond[2])
            return hit != cond[3]
        collation = _explicit_collation(cond[2]) or _explicit_collation(cond[3])
        return _compare(cond[1], self.eval(cond[2], ctx), self.eval(cond[3], ctx), collation)

    def eval(self, expr, ctx):
        """(kind, value) of an expression; ctx is (object, row) inside a FROM."""
        op = expr[0]
        if op == "lit":
            return expr[1], expr[2]
        if op == "col":
            if ctx is None or ctx[1] is None:
                raise SqlError(207, 16, "Invalid column name '%s'." % expr[1])
            obj, row = ctx
            i = obj.column_index(expr[1], expr[2])
            return obj.columns[i].kind, row[i]
        if op == "case":
            for cond, result in expr[1]:
                if self.test(cond, ctx):
                    return self.eval(result, ctx)
            return self.eval(expr[2], ctx)
        if op == "var":
            return self._variable(expr[1])
        if op == "lvar":
            var = self.vars[expr[1]]
            return var[0], var[2]
        if op == "collate":
            return self.eval(expr[1], ctx)
        if op == "neg":
            kind, value = self.eval(expr[1], ctx)
            return INT, None if value is None else -to_int(value)
        if op == "bin":
            return _arith(expr[1], self.eval(expr[2], ctx), self.eval(expr[3], ctx))
        if op == "cast":
            return expr[2], fit(expr[2], expr[3], self.eval(expr[1], ctx)[1])
        if op == "subquery":
            columns, rows = self.select(expr[1])
            return (columns[0][1], rows[0][0]) if rows else (columns[0][1], None)
        if op == "fn" and expr[1] == "ISNULL" and len(expr[2]) == 2:
            return self._isnull(expr[2], ctx)
        if op == "fn":
            return self._function(expr[1], [self.eval(a, ctx) if a[0] != "star" else None for a in expr[2]])
        raise SqlError(102, 15, "Incorrect syntax near '%s'." % op)

    def _isnull(self, args, ctx):
        """ISNULL takes the type and length of its first argument; the replacement is converted to it."""
        first = self.eval(args[0], ctx)
        if first[1] is not None:
            return first
        if args[0][0] == "lit":  # an untyped NULL
            return self.eval(args[1], ctx)
        kind, length = self.type_of(args[0], ctx) or (first[0], 8000)
        return kind, fit(kind, length, self.eval(args[1], ctx)[1])

    def type_of(self, expr, ctx):
        """(kind, length) of an expression whose type SQL Server fixes before running it, else None."""
        op = expr[0]
        if op == "col" and ctx is not None:
            col = ctx[0].columns[ctx[0].column_index(expr[1], expr[2])]
            return col.kind, col.length
        if op == "cast":
            return expr[2], expr[3]
        if op == "lvar":
            var = self.vars[expr[1]]
            return var[0], var[1]
        if op == "collate":
            return self.type_of(expr[1], ctx)
        if op == "subquery":
            column = self.select(expr[1])[0][0]
            return column[1], column[2]
        if op == "fn" and expr[1] == "ISNULL" and len(expr[2]) == 2:
            return self.type_of(expr[2][0 if expr[2][0][0] != "lit" else 1], ctx)
        return None

    def _variable(self, name):
        if name == "@@TRANCOUNT":
            return INT, self.session.trancount
        if name == "@@SPID":
            return INT, self.session.spid
        if name == "@@VERSION":
            return NVARCHAR, SERVER_VERSION
        if name == "@@SERVERNAME":
            return NVARCHAR, self.engine.server_name
        if name == "@@LANGUAGE":
            return NVARCHAR, "us_english"
        if name == "@@ERROR":
            return INT, 0
        if name == "@@OPTIONS":
            return INT, sum(bit for option, bit in _OPTION_BITS if self.session.options.get(option))
        raise SqlError(137, 15, "Must declare the scalar variable \"%s\"." % name)

    def _function(self, name, args):
        if name == "GETDATE" and not args:
            return DATETIME, round_datetime(datetime.datetime.now())
        if name == "DB_NAME" and not args:
            return NVARCHAR, self.session.database
        if name in ("ISNULL", "COALESCE") and args:
            for kind, value in args:
                if value is not None:
                    return kind, value
            return args[0][0], None
        if name == "OBJECT_ID" and args:
            parts = [p.strip("[]") for p in (to_text(args[0][1]) or "").split(".")]
            for kinds in (("table", "view", "procedure", "function", "trigger"),):
                try:
                    return INT, self.engine.find(self.session, parts, kinds)[1].object_id
                except SqlError:
                    return INT, None
        if name == "LEN" and len(args) == 1:
            value = args[0][1]
            return INT, None if value is None else len(to_text(value).rstrip(" "))
        if name in ("UPPER", "LOWER") and len(args) == 1:
            kind, value = args[0]
            return kind, None if value is None else getattr(to_text(value), name.lower())()
        if name == "DATALENGTH" and len(args) == 1:
            return INT, _datalength(*args[0])
        if name == "SUSER_SNAME" and not args:
            return NVARCHAR, self.session.login_name
        if name == "COL_LENGTH" and len(args) == 2:
            return INT, self._col_length(to_text(args[0][1]), to_text(args[1][1]))
        if name == "APPLOCK_TEST" and len(args) == 4:
            return INT, self._applock_test(*(to_text(a[1]) for a in args))
        raise SqlError(195, 15, "'%s' is not a recognized built-in function name." % name.lower())


_SYSTEM_PROCS = {"sp_getapplock": "sp_getapplock", "sp_releaseapplock": "sp_releaseapplock"}
_PROC_PARAMS = {"sp_getapplock": ["resource", "lockmode", "lockowner", "locktimeout", "dbprincipal"],
                "sp_releaseapplock": ["resource", "lockowner", "dbprincipal"]}
_LOCK_MODES = {"shared": "S", "update": "U", "intentshared": "IS", "intentexclusive": "IX", "exclusive": "X"}
# Which held mode (outer key) lets which requested mode through, as SQL Server's lock manager does.
_COMPATIBLE = {"IS": {"IS", "S", "U", "IX"}, "S": {"IS", "S", "U"}, "U": {"IS", "S"}, "IX": {"IS", "IX"},
               "X": set()}


# COL_LENGTH of the fixed-length types, in bytes.
_FIXED_BYTES = {INT: 4, DATETIME: 8}


def _sort_key(value):
    if value is None:
        return (0, 0)
    if isinstance(value, str):
        return (1, fold(value))
    return (1, value)


def _compare(op, left, right, collation=None):
    (lk, lv), (rk, rv) = left, right
    if lv is None or rv is None:
        return False
    if lk == DATETIME or rk == DATETIME:
        lv, rv = convert(DATETIME, lv), convert(DATETIME, rv)
    elif lk == INT or rk == INT:
        lv, rv = to_int(lv), to_int(rv)
    else:
        unicode = NVARCHAR in (lk, rk)
        lv, rv = collation_key(lv, unicode, collation), collation_key(rv, unicode, collation)
    if op == "=":
        return lv == rv
    if op in ("<>", "!="):
        return lv != rv
    if op == "<":
        return lv < rv
    if op == ">":
        return lv > rv
    if op in ("<=", "!>"):
        return lv <= rv
    return lv >= rv  # ">=" and "!<"


def _arith(op, left, right):
    (lk, lv), (rk, rv) = left, right
    if op == "+" and lk in (VARCHAR, NVARCHAR) and rk in (VARCHAR, NVARCHAR):
        kind = NVARCHAR if NVARCHAR in (lk, rk) else VARCHAR
        return kind, None if lv is None or rv is None else lv + rv
    if lv is None or rv is None:
        return INT, None
    if lk == DATETIME and op in "+-":
        delta = datetime.timedelta(days=to_int(rv))
        return DATETIME, lv + delta if op == "+" else lv - delta
    a, b = to_int(lv), to_int(rv)
    if op in "/%" and b == 0:
        raise SqlError(8134, 16, "Divide by zero error encountered.")
    result = {"+": lambda: a + b, "-": lambda: a - b, "*": lambda: a * b,
              "/": lambda: int(a / b), "%": lambda: a - b * int(a / b),
              "&": lambda: a & b, "|": lambda: a | b, "^": lambda: a ^ b}[op]()
    return INT, result


def fit(kind, length, value):
    """A value as a variable or expression of the type holds it: varchar in its code page (others become
    '?'), text cut to its length in bytes (varchar) or UTF-16 units (nvarchar)."""
    value = convert(kind, value)
    if isinstance(value, str):
        if kind == VARCHAR:
            value = varchar_text(value)[:length]
        elif kind == NVARCHAR and utf16_units(value) > length:
            value = value.encode("utf-16-le", "surrogatepass")[:2 * length].decode("utf-16-le", "ignore")
    return value


def _datalength(kind, value):
    if value is None:
        return None
    if kind == NVARCHAR:
        return 2 * utf16_units(to_text(value))
    if kind == VARCHAR:
        return len(varchar_text(to_text(value)))
    return 8 if kind == DATETIME else 4


def _explicit_collation(expr):
    """The collation an expression names with COLLATE, which takes precedence over the database's."""
    return expr[2] if expr[0] == "collate" else None


def _conjuncts(cond):
    """The conditions an AND chain requires each."""
    if cond[0] == "and":
        return _conjuncts(cond[1]) + _conjuncts(cond[2])
    return [cond]


def _constant(expr):
    """Whether an expression is the same for every row: literals, variables and their text joins."""
    if expr[0] in ("lit", "var", "lvar"):
        return True
    if expr[0] == "collate":
        return _constant(expr[1])
    return expr[0] == "bin" and expr[1] == "+" and _constant(expr[2]) and _constant(expr[3])


def _column_refs(expr):
    """The column references of an expression, outside its subqueries (which have their own FROM)."""
    if not isinstance(expr, tuple) or not expr:
        return []
    if expr[0] == "col":
        return [expr]
    if expr[0] in ("subquery", "exists"):
        return []
    refs = []
    for part in expr[1:] if isinstance(expr[0], str) else expr:
        if isinstance(part, tuple):
            refs += _column_refs(part)
        elif isinstance(part, list):
            for item in part:
                refs += _column_refs(item)
    return refs


def _join_side(expr, rel, width, alias):
    """'L' or 'R' when every column an expression reads is on that side of a join, else None."""
    sides = set()
    for _, name, qualifier in _column_refs(expr):
        if qualifier is not None:
            sides.add("R" if fold(qualifier) == fold(alias) else "L")
            continue
        try:
            sides.add("L" if rel.column_index(name) < width else "R")
        except SqlError:
            return None
    return sides.pop() if len(sides) == 1 else None


def _reads_table(sel):
    """Whether a SELECT (or one of its subqueries) reads a table, not only constants or a VALUES list."""
    if isinstance(sel, dict):
        if isinstance(sel.get("from"), list):
            return True
        if any(isinstance(join[0], list) for join in sel.get("joins") or []):
            return True
        return any(_reads_table(v) for v in sel.values())
    if isinstance(sel, (list, tuple)):
        return any(_reads_table(v) for v in sel)
    return False


def _format_message(fmt, args):
    """RAISERROR's printf-like substitution (%d, %i, %u, %s, %%)."""
    out, it, i = [], iter(args), 0
    while i < len(fmt):
        ch = fmt[i]
        if ch == "%" and i + 1 < len(fmt):
            j = i + 1
            while j < len(fmt) and fmt[j] in "-+ #0123456789.*lhI":
                j += 1
            spec = fmt[j] if j < len(fmt) else ""
            if spec == "%":
                out.append("%")
            elif spec in "diuxXos":
                value = next(it, None)
                out.append("(null)" if value is None else str(value))
            else:
                out.append(fmt[i:j + 1])
            i = j + 1
            continue
        out.append(ch)
        i += 1
    return "".join(out)
