"""The TDS test server against the real FreeTDS tools and a raw TDS client."""

import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from tds_testkit import PASSWORD, USER, RawClient, ServerProcess, login7, parse_tokens, prelogin, sql_batch

T3, TAB = "   ", "\t"


def _block(table, columns):
    return ["IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'%s')" % table, "BEGIN", "",
            T3 + "/****** Object:  Table [dbo].[%s]    Script Date: 10/02/2022 22:35:31 ******/" % table,
            T3 + "SET ANSI_NULLS ON", "", T3 + "SET QUOTED_IDENTIFIER ON", "", T3 + "SET ANSI_PADDING ON", "",
            T3 + "CREATE TABLE [dbo].[%s](" % table] + [TAB + c for c in columns] + [
            T3 + ") ON [PRIMARY]", "", T3 + "SET ANSI_PADDING OFF", "",
            T3 + "ALTER TABLE [dbo].[%s] ADD  CONSTRAINT [DF_%s1_datahora]  DEFAULT (getdate()) FOR [datahora]"
            % (table, table), "", "END"]


BOOTSTRAP_LINES = (["USE [dbVantorel]", "GO", ""] +
                   _block("tQuillmark", ["[id] [int] IDENTITY(1,1) NOT NULL,", "[patchfile] [varchar](128) NULL,",
                                         "[md5] [varchar](50) NULL,", "[datahora] [datetime] NULL"]) + [""] +
                   _block("tPatchVer", ["[id] [int] IDENTITY(1,1) NOT NULL,", "[patchver] [int] NULL,",
                                        "[datahora] [datetime] NULL"]) + [""])
# The second batch as a client sends it: lines 4 to 47 with CR LF after each.
BOOTSTRAP_BODY = "\r\n".join(BOOTSTRAP_LINES[3:47]) + "\r\n"


class ServerCase(unittest.TestCase):
    extra_args = ()

    def setUp(self):
        self.server = ServerProcess(*self.extra_args)
        self.addCleanup(self.server.stop)

    def raw(self):
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        return client

    def assert_alive(self):
        result = self.server.tsql("select 41 + 1\ngo")
        self.assertIn("42", result.stdout, result.stderr)


class LoginTest(ServerCase):
    def test_tools_log_in_with_the_right_login_only(self):
        cases = [("tsql", USER, PASSWORD, True), ("tsql", USER, "wrong", False), ("tsql", "other", PASSWORD, False),
                 ("bsqldb", USER, PASSWORD, True), ("bsqldb", USER, "", False), ("bsqldb", "QUILLMARK", PASSWORD, True)]
        for tool, user, password, accepted in cases:
            with self.subTest(tool=tool, user=user, password=password):
                run = getattr(self.server, tool)
                result = run("select 'ok-' + 'marker'\ngo\n", user=user, password=password)
                login = self.server.records("login")[-1]
                self.assertEqual(login["user"], user)
                self.assertEqual(login["accepted"], accepted)
                self.assertEqual(login["password_sent"], bool(password))
                self.assertEqual("ok-marker" in result.stdout, accepted, result.stdout + result.stderr)
                if not accepted:
                    self.assertIn("Login failed for user '%s'." % user, result.stdout + result.stderr)
        with open(self.server.record, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_every_tds_7_version_logs_in_and_keeps_unicode(self):
        for version in ("7.0", "7.1", "7.2", "7.3", "7.4"):
            with self.subTest(version=version):
                result = self.server.tsql("select N'€ 漢字' as t, 7 as n, @@trancount as tc\ngo", version=version)
                self.assertIn("€ 漢字\t7\t0", result.stdout, result.stderr)
                self.assertEqual(self.server.records("login")[-1]["tds_version"], version)
        batches = [r["text"] for r in self.server.records("batch")]
        self.assertIn("select N'€ 漢字' as t, 7 as n, @@trancount as tc\n", batches)

    def test_login_reply_carries_database_language_and_packet_size(self):
        tokens = self.raw().login(database="dbVantorel", packet_size=8192)
        envs = [t[1] for t in tokens if t[0] == "env"]
        self.assertEqual(envs[0][0], 1)
        self.assertIn("dbVantorel".encode("utf-16-le"), envs[0])
        self.assertIn(7, [e[0] for e in envs])  # collation
        self.assertIn("8192".encode("utf-16-le"), envs[-1])
        self.assertIn(("info", (5701, 0, "Changed database context to 'dbVantorel'.")), tokens)
        self.assertEqual(tokens[-1], ("done", (0, 0)))
        self.assertIn("loginack", [t[0] for t in tokens])

    def test_unknown_database_at_login_is_refused(self):
        tokens = self.raw().login(database="nowhere")
        errors = [t[1] for t in tokens if t[0] == "error"]
        self.assertEqual([e[0] for e in errors], [911, 18456])
        self.assertNotIn("loginack", [t[0] for t in tokens])
        self.assertFalse(self.server.records("login")[-1]["accepted"])


class IntegratedLoginTest(ServerCase):
    extra_args = ("--allow-integrated",)

    def test_domain_login_goes_through_ntlm(self):
        result = self.server.tsql("select 'in'+'side'\ngo", user="CORP\\operator", password="whatever")
        self.assertIn("inside", result.stdout, result.stderr)
        login = self.server.records("login")[-1]
        self.assertTrue(login["integrated"])
        self.assertEqual(login["user"], "CORP\\operator")
        self.assertFalse(login["password_sent"])


class IntegratedRefusedTest(ServerCase):
    def test_integrated_login_is_refused_unless_allowed(self):
        result = self.server.tsql("select 1\ngo", user="CORP\\operator", password="whatever")
        self.assertIn("untrusted domain", result.stdout + result.stderr)
        self.assertFalse(self.server.records("login")[-1]["accepted"])


SCRIPT = """\
set textsize 2147483647 set quoted_identifier on
go
USE [dbVantorel]
go
print N'olá ' + 'mundo'
raiserror('aviso %d', 10, 3, 7)
select 1 as one, 'two' as two, N'três' as [three], NULL as nothing
go
begin tran
select @@trancount as depth
if @@trancount > 0 rollback
select @@trancount as depth
go
-- a comment; and /* a block */ comment
SELECT 'it''s' AS quoted; select [x y] = 5
go
waitfor delay '00:00:00.2'
select 'woke'
go
use nowhere
go
"""


class ScriptTest(ServerCase):
    def test_multi_batch_script_through_bsqldb(self):
        result = self.server.bsqldb(SCRIPT)
        out, err = result.stdout, result.stderr
        self.assertIn("Database 'nowhere' does not exist. Make sure that the name is entered correctly.", err)
        self.assertIn("olá mundo", err)
        self.assertIn("aviso 7", err)
        self.assertIn("Msg 50000, Level 0, State 3", err, "severity 10 goes out as class 0")
        for expected in ("1 two três NULL", "it's", "woke"):
            self.assertIn(expected, " ".join(out.split()), out)
        depths = [line.strip() for line in out.splitlines() if line.strip() in ("0", "1")]
        self.assertEqual(depths, ["1", "0"])
        self.assertEqual(len(self.server.records("batch")), 7)

    def test_statement_answers_and_errors(self):
        client = self.raw()
        client.login()
        cases = [
            ("frobnicate the database", [("error", (102, 15, "Incorrect syntax near 'frobnicate'."))]),
            ("select 1 from", [("error", (102, 15, "Incorrect syntax near 'from'."))]),
            ("select 'open", [("error", (105, 15, "Unclosed quotation mark after the character string 'open'."))]),
            ("use master", [("info", (5701, 0, "Changed database context to 'master'."))]),
            ("use [dbVantorel]", [("info", (5701, 0, "Changed database context to 'dbVantorel'."))]),
            ("raiserror('bad', 16, 1) print 'still runs'",
             [("error", (50000, 16, "bad")), ("info", (0, 0, "still runs"))]),
            ("raiserror('ten', 10, 1) raiserror('five', 5, 1) raiserror('eleven', 11, 1)",
             [("info", (50000, 0, "ten")), ("info", (50000, 5, "five")), ("error", (50000, 11, "eleven"))]),
            ("commit", [("error", (3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."))]),
            ("insert into nowhere (a) values (1)", [("error", (208, 16, "Invalid object name 'nowhere'."))]),
            ("create procedure p_show as print 'from p'", []),
            ("exec p_show", [("info", (0, 0, "from p"))]),
            ("exec p_missing", [("error", (2812, 16, "Could not find stored procedure 'p_missing'."))]),
            ("drop table nowhere", [("error", (3701, 11, "Cannot drop the table 'nowhere', because it does not "
                                                         "exist or you do not have permission."))]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                tokens = client.batch(text)
                messages = [t for t in tokens if t[0] in ("error", "info")]
                self.assertEqual(messages, expected)
                final = tokens[-1]
                self.assertEqual(final[0], "done")
                self.assertFalse(final[1][0] & 0x01, "the last DONE must not announce more")

    def test_done_tokens_carry_row_counts_and_error_flag(self):
        client = self.raw()
        client.login(database="dbVantorel")
        client.batch("create table t (id int identity(1,1) not null, v nvarchar(10) null)")
        tokens = client.batch("insert into t (v) values (N'a'), (N'b'); select * from t; raiserror('x', 16, 1)")
        dones = [t[1] for t in tokens if t[0] == "done"]
        self.assertEqual(dones, [(0x11, 2), (0x11, 2), (0x02, 0)])
        rows = [t[1] for t in tokens if t[0] == "row"]
        self.assertEqual(rows, [[1, "a"], [2, "b"]])

    def test_rollback_undoes_changes_and_disconnect_rolls_back(self):
        client = self.raw()
        client.login(database="dbVantorel")
        client.batch("create table kept (n int null)")
        client.batch("begin transaction; insert into kept values (1); create table gone (n int null); rollback")
        tokens = client.batch("select * from kept; select count(*) from INFORMATION_SCHEMA.TABLES")
        self.assertEqual([t[1] for t in tokens if t[0] == "row"], [[1]])
        client.batch("begin tran insert into kept values (2)")
        client.close()
        time.sleep(0.3)
        other = self.raw()
        other.login(database="dbVantorel")
        rows = [t[1] for t in other.batch("select count(*) as n from kept") if t[0] == "row"]
        self.assertEqual(rows, [[0]])


class TransactionTest(ServerCase):
    def rows(self, client, sql):
        return [t[1] for t in client.batch(sql) if t[0] == "row"]

    def test_trancount_is_per_connection_and_commit_keeps_rows(self):
        a, b = self.raw(), self.raw()
        a.login(database="dbVantorel")
        b.login(database="dbVantorel")
        a.batch("create table t (n int null)")
        a.batch("begin tran; begin transaction; insert into t values (1)")
        self.assertEqual(self.rows(a, "select @@trancount"), [[2]])
        self.assertEqual(self.rows(b, "select @@trancount"), [[0]])
        a.batch("commit")
        self.assertEqual(self.rows(a, "select @@trancount"), [[1]], "an inner commit only counts down")
        a.batch("commit transaction")
        self.assertEqual(self.rows(a, "select @@trancount"), [[0]])
        a.close()
        time.sleep(0.3)
        self.assertEqual(self.rows(b, "select * from t"), [[1]], "committed rows outlive the connection")

    def test_open_transaction_is_undone_however_it_ends(self):
        endings = [("rollback", lambda c: c.batch("rollback")),
                   ("rollback in a later batch", lambda c: c.batch("if @@trancount > 0 rollback")),
                   ("logout", lambda c: c.close()),
                   ("dropped connection", lambda c: c.sock.shutdown(socket.SHUT_RDWR))]
        observer = self.raw()
        observer.login(database="dbVantorel")
        observer.batch("create table t (n int null)")
        for name, end in endings:
            with self.subTest(ending=name):
                client = self.raw()
                client.login(database="dbVantorel")
                client.batch("insert into t values (0)")
                client.batch("begin tran insert into t values (1) insert into t values (2)")
                self.assertEqual(self.rows(observer, "select count(*) from t"), [[3]])
                end(client)
                for _ in range(200):  # the server notices a closed socket a moment later
                    if self.rows(observer, "select count(*) from t") == [[1]]:
                        break
                    time.sleep(0.05)
                self.assertEqual(self.rows(observer, "select count(*) from t"), [[1]])
                observer.batch("delete from t")


    def test_rollback_takes_back_only_its_own_rows_and_keeps_identity_gaps(self):
        a, b = self.raw(), self.raw()
        a.login(database="dbVantorel")
        b.login(database="dbVantorel")
        a.batch("create table t (id int identity(1,1) not null, who varchar(10) null)")
        a.batch("begin tran insert into t (who) values ('a')")
        b.batch("insert into t (who) values ('b')")
        a.batch("rollback")
        a.batch("insert into t (who) values ('a2')")
        self.assertEqual(self.rows(b, "select id, who from t order by id"), [[2, "b"], [3, "a2"]])


class AppLockTest(ServerCase):
    GET = ("exec sp_getapplock @Resource = '%s', @LockMode = '%s', @LockOwner = '%s', @LockTimeout = %d")
    RELEASE = "exec sp_releaseapplock @Resource = '%s', @LockOwner = '%s'"

    def connect(self):
        client = self.raw()
        client.login(database="dbVantorel")
        return client

    @staticmethod
    def status(tokens):
        return [t[1] for t in tokens if t[0] == "status"]

    def get(self, client, resource="Quillmark.patch", mode="Exclusive", owner="Session", timeout=0):
        return self.status(client.batch(self.GET % (resource, mode, owner, timeout)))

    def test_session_lock_across_connections(self):
        a, b = self.connect(), self.connect()
        self.assertEqual(self.get(a), [0])
        self.assertEqual(self.get(b), [-1], "held by another session: not granted at once")
        self.assertEqual(self.get(b, resource="quillmark.patch"), [0], "resource names are case-sensitive")
        self.assertEqual(self.get(a), [0], "the holder may take it again")
        self.assertEqual(self.status(a.batch(self.RELEASE % ("Quillmark.patch", "Session"))), [0])
        self.assertEqual(self.get(b), [-1], "still held once")
        tokens = a.batch(self.RELEASE % ("Quillmark.patch", "Session"))
        self.assertEqual(self.status(tokens), [0])
        self.assertEqual(tokens[-1][0], "done")
        self.assertEqual(self.get(b), [0])
        tokens = a.batch(self.RELEASE % ("Quillmark.patch", "Session"))
        self.assertEqual(self.status(tokens), [-999])
        self.assertEqual([t[1] for t in tokens if t[0] == "error"],
                         [(1223, 16, "Cannot release the application lock (Database Principal: 'public', "
                                     "Resource: 'Quillmark.patch') because it is not currently held.")])

    def test_modes_follow_the_lock_compatibility_table(self):
        cases = [("Shared", "Shared", 0), ("Shared", "Exclusive", -1), ("IntentShared", "IntentExclusive", 0),
                 ("Update", "Update", -1), ("IntentExclusive", "Shared", -1), ("Exclusive", "IntentShared", -1)]
        for held, asked, code in cases:
            with self.subTest(held=held, asked=asked):
                a, b = self.connect(), self.connect()
                self.assertEqual(self.get(a, mode=held), [0])
                self.assertEqual(self.get(b, mode=asked), [code])
                a.close()
                b.close()

    def test_released_at_disconnect_and_at_the_end_of_its_transaction(self):
        a, b = self.connect(), self.connect()
        self.assertEqual(self.get(a, owner="Transaction"), [-999], "a transaction lock needs a transaction")
        a.batch("begin tran")
        self.assertEqual(self.get(a, owner="Transaction"), [0])
        self.assertEqual(self.get(b), [-1])
        a.batch("commit")
        self.assertEqual(self.get(b), [0])
        b.close()
        for _ in range(200):
            if self.get(a) == [0]:
                break
            time.sleep(0.05)
        self.assertEqual(self.status(a.batch(self.RELEASE % ("Quillmark.patch", "Session"))), [0],
                         "granted to the other session once the first one went")

    def test_waiting_request_is_granted_when_the_holder_releases(self):
        a, b = self.connect(), self.connect()
        self.assertEqual(self.get(a), [0])
        results = []
        asked = len(self.server.records("batch"))
        waiter = threading.Thread(target=lambda: results.append(self.get(b, timeout=10000)))
        waiter.start()
        for _ in range(200):  # until the server has the waiting request
            if len(self.server.records("batch")) > asked:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        a.batch(self.RELEASE % ("Quillmark.patch", "Session"))
        waiter.join(10)
        self.assertEqual(results, [[1]], "granted after waiting")
        self.assertEqual(self.get(a, timeout=200), [-1], "timed out")

    def test_unknown_parameter_is_refused(self):
        tokens = self.connect().batch("exec sp_getapplock @Resource = 'x', @Mode = 'Exclusive'")
        self.assertEqual([t[1] for t in tokens if t[0] == "error"],
                         [(8145, 16, "@Mode is not a parameter for procedure sp_getapplock.")])


class TrackingTablesTest(ServerCase):
    def run_ok(self, script):
        result = self.server.bsqldb(script)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def test_bootstrap_creates_both_tables_once(self):
        text = "\r\n".join(BOOTSTRAP_LINES) + "\r\n"
        self.assertEqual(len(BOOTSTRAP_LINES), 48)
        for _ in range(2):
            self.run_ok("USE [dbVantorel]\r\ngo\r\n" + BOOTSTRAP_BODY + "go\r\n")
        out = self.run_ok("use dbVantorel\ngo\nselect TABLE_NAME from INFORMATION_SCHEMA.TABLES "
                          "order by TABLE_NAME\ngo\n").stdout.split()
        self.assertEqual([w for w in out if w.startswith("t")], ["tPatchVer", "tQuillmark"])
        self.assertIn(BOOTSTRAP_BODY, [r["text"] for r in self.server.records("batch")])
        self.assertTrue(text.startswith("USE [dbVantorel]\r\nGO\r\n\r\nIF NOT EXISTS"))

    def test_only_the_missing_table_is_created(self):
        self.run_ok("use dbVantorel\ngo\ncreate table tQuillmark (x int null)\ngo\n")
        self.run_ok("use dbVantorel\ngo\n" + BOOTSTRAP_BODY + "go\n")
        result = self.run_ok("use dbVantorel\ngo\nselect * from tQuillmark\ngo\nselect * from tPatchVer\ngo\n")
        headers = result.stderr.split()  # bsqldb writes column headers to stderr
        self.assertEqual(headers.count("x"), 1)
        self.assertEqual(headers.count("patchver"), 1)
        self.assertNotIn("patchfile", headers)

    def test_tracking_rows_are_kept_and_found(self):
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        client.login(database="dbVantorel")
        client.batch(BOOTSTRAP_BODY)
        for statement in ["insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'd''Ávila.sql', N'AB12')",
                          "insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'other.sql', N'CD34')",
                          "insert into [dbVantorel].[dbo].[tPatchVer] (patchver) values (5)",
                          "insert into [dbVantorel].[dbo].[tPatchVer] (patchver) values (7)"]:
            self.assertEqual(client.batch(statement)[-1], ("done", (0x10, 1)))
        lookups = ["select * from tQuillmark where patchfile = N'd''Ávila.sql' and md5 = N'AB12'",
                   "select * from tQuillmark where patchfile = 'd''Ávila.sql' and md5 = 'AB12'",
                   "select * from [dbVantorel].[dbo].[tQuillmark] where patchfile = N'd''Ávila.sql' and md5 = N'AB12'",
                   "select * from dbo.tQuillmark where patchfile = N'd''Ávila.sql' and md5 = N'AB12'"]
        for text in lookups:
            with self.subTest(text=text):
                rows = [t[1] for t in client.batch(text) if t[0] == "row"]
                self.assertEqual([r[:3] for r in rows], [[1, "d'Ávila.sql", "AB12"]])
                self.assertEqual(len(rows[0][3]), 8)
        missing = client.batch("select * from tQuillmark where patchfile = N'd''Ávila.sql' and md5 = N'FFFF'")
        self.assertEqual([t for t in missing if t[0] == "row"], [])
        tokens = client.batch("select * from tPatchVer order by datahora desc")
        self.assertEqual(tokens[0], ("columns", ["id", "patchver", "datahora"]))
        self.assertEqual([t[1][1] for t in tokens if t[0] == "row"], [7, 5])


    def test_join_with_a_values_list_matches_under_the_collation(self):
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        client.login(database="dbVantorel")
        client.batch(BOOTSTRAP_BODY)
        for name, md5 in [("a.sql", "AA"), ("A.SQL", "AB"), ("b.sql   ", "BB"), ("c.sql", None)]:
            literal = "null" if md5 is None else "N'%s'" % md5
            client.batch("insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'%s', %s)"
                         % (name, literal))
        match = ("select v.n, t.patchfile, case when t.md5 = v.md5 then 1 else 0 end as same from "
                 "(values (0, N'a.sql', N'aa'), (1, N'b.sql', N'BB'), (2, N'c.sql', N'CC'), (3, N'd''x', N'DD')) "
                 "as v (n, patchfile, md5) %s tQuillmark as t on t.patchfile = v.patchfile")
        for join in ("join", "inner join"):
            with self.subTest(join=join):
                tokens = client.batch(match % join)
                self.assertEqual(tokens[0], ("columns", ["n", "patchfile", "same"]))
                rows = sorted(tuple(t[1]) for t in tokens if t[0] == "row")
                self.assertEqual(rows, [(0, "A.SQL", 0), (0, "a.sql", 1), (1, "b.sql   ", 1), (2, "c.sql", 0)])
        empty = client.batch(match.replace("N'a.sql'", "N'z'").replace("N'b.sql'", "N'y'")
                             .replace("N'c.sql'", "N'x'") % "join")
        self.assertEqual(empty[0], ("columns", ["n", "patchfile", "same"]))
        self.assertEqual([t for t in empty if t[0] == "row"], [])
        errors = [("select patchfile from (values (1, N'x')) as v (n, patchfile) join tQuillmark as t "
                   "on t.patchfile = v.patchfile", 209),
                  ("select q.n from (values (1)) as v (n) join tQuillmark as t on t.id = v.n", 4104)]
        for text, number in errors:
            with self.subTest(text=text):
                self.assertIn(number, [t[1][0] for t in client.batch(text) if t[0] == "error"])


class StateFileTest(unittest.TestCase):
    def test_rows_and_objects_survive_a_restart(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        state = os.path.join(folder.name, "state.json")
        for round_ in range(2):
            server = ServerProcess("--state", state)
            try:
                script = ("use dbVantorel\ngo\n" + BOOTSTRAP_BODY + "go\n" +
                          "insert into tPatchVer (patchver) values (%d)\ngo\n" % (10 + round_) +
                          "select patchver from tPatchVer order by datahora\ngo\n")
                result = server.bsqldb(script)
            finally:
                server.stop()
            values = [w for w in result.stdout.split() if w.isdigit()]
            self.assertEqual(values, [str(10 + i) for i in range(round_ + 1)], result.stderr)
        with open(state, encoding="utf-8") as f:
            self.assertIn("tQuillmark", json.dumps(json.load(f)))


class RobustnessTest(ServerCase):
    def test_bad_input_closes_only_that_connection(self):
        bad = [b"\x12\x01\x00\x04\x00\x00\x00\x00",  # length below the header size
               b"\x10\x01\x00\x20\x00\x00\x01\x00" + bytes(24),  # LOGIN7 record too short
               prelogin()[:-3],  # truncated, then the client goes away
               b"\x12\x01\x00\x0a\x00\x00\x01\x00\x00\x00",  # PRELOGIN option table never ends
               login7()[:40] + b"\xff" * 20,
               b"GET / HTTP/1.0\r\n\r\n"]
        for data in bad:
            with self.subTest(data=data[:12]):
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                sock.sendall(data)
                sock.shutdown(socket.SHUT_WR)
                try:
                    while sock.recv(4096):
                        pass
                except OSError:
                    pass
                sock.close()
                self.assert_alive()
        self.assertIsNone(self.server.proc.poll())

    def test_client_vanishing_mid_batch_leaves_others_served(self):
        waiting = self.raw()
        waiting.login()
        waiting.send(sql_batch("waitfor delay '00:00:30' select 1"))
        half = self.raw()
        half.login()
        half.send(sql_batch("select 1", status=0)[:20])  # first packet of a batch, never finished
        half.sock.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        waiting.close()
        half.close()
        started = time.monotonic()
        self.assert_alive()
        self.assertLess(time.monotonic() - started, 10)

    def test_attention_cancels_a_waiting_batch(self):
        client = self.raw()
        client.login()
        client.send(sql_batch("print 'before' waitfor delay '00:00:20' print 'after'"))
        time.sleep(0.3)
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        started = time.monotonic()
        tokens, _ = client.reply()
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(tokens[-1], ("done", (0x20, 0)))
        self.assertNotIn(("info", (0, 0, "after")), tokens)
        self.assertEqual(client.batch("select 5")[-2], ("row", [5]))
        self.assertEqual(len(self.server.records("attention")), 1)

    def test_attention_after_the_whole_reply_is_still_acknowledged(self):
        # A cancel that crosses the reply on the wire: the batch has ended, nothing is left to
        # discard, and the server answers with the acknowledgement alone.
        client = self.raw()
        client.login()
        self.assertEqual(client.batch("select 7")[-2], ("row", [7]))
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        tokens, _ = client.reply()
        self.assertEqual(tokens, [("done", (0x20, 0))])
        self.assertEqual(client.batch("select 5")[-2], ("row", [5]))

    def test_attention_keeps_the_open_transaction(self):
        # As on SQL Server without XACT_ABORT: the cancelled batch ends, its transaction stays.
        client = self.raw()
        client.login()
        client.send(sql_batch("begin tran waitfor delay '00:00:20'"))
        time.sleep(0.3)
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        tokens, _ = client.reply()
        self.assertEqual(tokens[-1], ("done", (0x20, 0)))
        self.assertEqual(client.batch("select @@trancount")[-2], ("row", [1]))

    def test_requests_and_replies_are_split_into_packets(self):
        client = self.raw()
        client.login(packet_size=512)
        text = "select '%s' as a, N'%s' as b" % ("x" * 3000, "é" * 1500)
        packet = sql_batch(text)
        payload = packet[8:]
        for i in range(0, len(payload), 400):  # the request in 400-byte pieces
            last = i + 400 >= len(payload)
            chunk = payload[i:i + 400]
            client.send(struct.pack(">BBHHBB", 1, 1 if last else 0, len(chunk) + 8, 0, 1, 0) + chunk)
        tokens, sizes = client.reply()
        self.assertEqual([t for t in tokens if t[0] == "row"], [("row", ["x" * 3000, "é" * 1500])])
        self.assertTrue(all(size <= 512 for size in sizes))
        self.assertGreater(len(sizes), 10)

    def test_severe_error_closes_the_connection(self):
        client = self.raw()
        client.login()
        tokens = client.batch("raiserror('fatal', 20, 1) with log")
        self.assertEqual(tokens[0], ("error", (50000, 20, "fatal")))
        with self.assertRaises((EOFError, OSError)):
            client.batch("select 1")
        self.assert_alive()

    def test_many_connections_at_once(self):
        procs = [subprocess.Popen(["bsqldb", "-S", "qmtest", "-U", USER, "-P", PASSWORD],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=self.server.freetds_env())
                 for _ in range(12)]
        outs = [p.communicate("waitfor delay '00:00:00.5'\nselect 'n%d'\ngo\n" % i, timeout=60)[0]
                for i, p in enumerate(procs)]
        for i, out in enumerate(outs):
            self.assertIn("n%d" % i, out)


class StreamingTest(ServerCase):
    extra_args = ("--stream-ms", "20")

    def test_waitfor_streams_packets_of_doneinproc_for_its_whole_time(self):
        client = self.raw()
        client.login()
        started = time.monotonic()
        client.send(sql_batch("waitfor delay '00:00:01' select 7"))
        arrivals, data = [], b""
        while True:
            kind, status, length = struct.unpack(">BBH", client._exact(4))
            client._exact(4)
            data += client._exact(length - 8)
            arrivals.append((time.monotonic() - started, length, status))
            if status & 1:
                break
        tokens = parse_tokens(data)
        first_other = next(i for i, t in enumerate(tokens) if t[0] != "done")
        self.assertGreater(first_other, 300)
        self.assertEqual(set(tokens[:first_other]), {("done", (1, 0))})
        self.assertEqual(data[0], 0xFF)
        streamed = arrivals[:-1]
        self.assertGreaterEqual(len(streamed), 10)
        self.assertLess(streamed[0][0], 0.3)
        gaps = [b[0] - a[0] for a, b in zip(arrivals, arrivals[1:])]
        self.assertLess(max(gaps), 0.3)
        self.assertGreaterEqual(arrivals[-1][0], 1.0)
        self.assertEqual({size for _, size, _ in streamed}, {4096})
        self.assertIn(("row", [7]), tokens)
        self.assertEqual(client.batch("select 8")[-2], ("row", [8]))


class ShutdownTest(ServerCase):
    def test_shutdown_ends_every_connection_and_the_server(self):
        bystander = self.raw()
        bystander.login()
        result = self.server.tsql("shutdown\ngo")
        self.assertIn("Server shut down by request from login quillmark.", result.stdout + result.stderr)
        self.assertEqual(self.server.proc.wait(10), 0)
        with self.assertRaises((EOFError, OSError)):
            bystander.batch("select 1")


if __name__ == "__main__":
    unittest.main()
