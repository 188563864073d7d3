"""The TDS test server against the real FreeTDS tools and a raw TDS client."""

import json
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import kerberos_realm
from tds_testkit import (PASSWORD, USER, RawClient, ServerProcess, _packet, login7, parse_tokens, prelogin,
                         sql_batch)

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
        # NTLM is modelled only: the answer is read for its name, never checked.
        self.assertEqual((login["mechanism"], login["verified"]), ("ntlm", False))

    def test_kerberos_login_without_a_keytab_cannot_be_verified(self):
        client = self.raw()
        client.send(prelogin())
        client.reply(parse=False)
        client.send(login7(user="", password="", sspi=b"\x60\x03\x06\x01\x00"))
        tokens = client.reply()[0]
        self.assertEqual([t[1][0] for t in tokens if t[0] == "error"], [18452])
        self.assertNotIn("loginack", [t[0] for t in tokens])
        self.assertEqual([r["number"] for r in self.server.records("errorlog")], [17806])


class IntegratedRefusedTest(ServerCase):
    def test_integrated_login_is_refused_unless_allowed(self):
        result = self.server.tsql("select 1\ngo", user="CORP\\operator", password="whatever")
        self.assertIn("untrusted domain", result.stdout + result.stderr)
        self.assertFalse(self.server.records("login")[-1]["accepted"])


class KerberosLoginTest(unittest.TestCase):
    """Integrated logins verified with the service principal's keytab, against a KDC of the test's own;
    the client side is GSS-API itself, so every token is a real one."""

    @classmethod
    def setUpClass(cls):
        import gssapi  # noqa: PLC0415 - Debian's python3-gssapi, as the server's acceptor
        cls.gssapi = gssapi
        cls.dir = tempfile.TemporaryDirectory()
        cls.realm = kerberos_realm.Realm(cls.dir.name).start()
        keytab = cls.realm.path("server.keytab")
        cls.server = ServerProcess("--kerberos-keytab", keytab, "--windows-login", "QUILLMARK\\alice",
                                   env=cls.realm.env)
        cls.spn = "MSSQLSvc/127.0.0.1:%d" % cls.server.port
        cls.realm.add_service(cls.spn, keytab)
        for user in ("alice", "carol"):
            cls.realm.add_user(user, cls.realm.path(user + ".keytab"))
        cls.saved = {k: os.environ.get(k) for k in cls.realm.env}
        os.environ.update(cls.realm.env)  # the initiator below runs in this process

    @classmethod
    def tearDownClass(cls):
        for key, value in cls.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        cls.server.stop()
        cls.realm.stop()
        cls.dir.cleanup()

    def context(self, user, mech, flags=()):
        self.realm.kinit(user, self.realm.path(user + ".keytab"), self.realm.path("ccache"))
        gssapi = self.gssapi
        mechs = {"krb5": gssapi.MechType.kerberos, "spnego": gssapi.Mechanism.from_sasl_name("SPNEGO")}
        name = gssapi.Name(self.spn, gssapi.NameType.kerberos_principal)
        wanted = gssapi.RequirementFlag.mutual_authentication
        for flag in flags:
            wanted |= flag
        return gssapi.SecurityContext(name=name, mech=mechs[mech], flags=wanted, usage="initiate")

    def exchange(self, ctx, first_token=None):
        """Logs in with the context's token; answers SSPI legs; the final reply's tokens and the legs."""
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        client.send(prelogin())
        client.reply(parse=False)
        client.send(login7(user="", password="", sspi=first_token or ctx.step()))
        legs = 0
        while True:
            tokens = client.reply()[0]
            sspi = [t[1] for t in tokens if t[0] == "sspi"]
            if sspi and ctx is not None:
                answer = ctx.step(sspi[0])
                if answer:
                    client.send(_packet(17, answer))  # an SSPI message
                    legs += 1
                    continue
            return tokens, legs

    def test_verified_logins_in_each_form_the_clients_send(self):
        dce = self.gssapi.RequirementFlag.dce_style
        cases = [("bare Kerberos, as libsybdb sends it", "krb5", (), 0),
                 ("SPNEGO, as Windows' Negotiate package sends it", "spnego", (), 0),
                 ("three legs (DCE style): the client answers the server's token", "krb5", (dce,), 1)]
        for label, mech, flags, legs in cases:
            with self.subTest(label):
                ctx = self.context("alice", mech, flags)
                tokens, sent = self.exchange(ctx)
                kinds = [t[0] for t in tokens]
                self.assertIn("loginack", kinds, tokens)
                self.assertTrue(ctx.complete, "the server proved who it is (mutual authentication)")
                self.assertEqual(sent, legs)
                login = self.server.records("login")[-1]
                self.assertEqual((login["user"], login["verified"], login["accepted"], login["mechanism"]),
                                 ("QUILLMARK\\alice", True, True, "kerberos"))

    def test_logins_the_server_cannot_verify_are_refused(self):
        untrusted = (18452, 14, "Login failed. The login is from an untrusted domain and cannot be used with "
                                "Integrated authentication.")
        replayed = self.context("alice", "krb5").step()
        self.exchange(None, first_token=replayed)  # its first use logs in
        cases = [("a token of no security package", b"\x60\x03\x06\x01\x00", untrusted, True),
                 ("a replayed token", replayed, untrusted, True),
                 ("a verified account the server has no login for", self.context("carol", "krb5").step(),
                  (18456, 14, "Login failed for user 'QUILLMARK\\carol'."), False)]
        for label, token, error, handshake_failed in cases:
            with self.subTest(label):
                before = len(self.server.records("errorlog"))
                tokens, _ = self.exchange(None, first_token=token)
                self.assertEqual([t[1] for t in tokens if t[0] == "error"], [error])
                self.assertNotIn("loginack", [t[0] for t in tokens])
                self.assertFalse(self.server.records("login")[-1]["accepted"])
                logged = self.server.records("errorlog")[before:]
                self.assertEqual([r["number"] for r in logged], [17806] if handshake_failed else [])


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


    def test_dynamic_sql_shares_the_transaction_and_a_savepoint_needs_one(self):
        client = self.raw()
        client.login(database="dbVantorel")
        client.batch("create table t (n int null)")
        tokens = client.stream("begin tran insert into t values (1) exec('commit')")
        self.assertEqual([body for name, body in tokens if name == "env"], [8, 9],
                         "the dynamic batch's commit ends the session's transaction")
        self.assertIn("DONEINPROC", [name for name, _ in tokens])
        self.assertEqual(self.rows(client, "select @@trancount"), [[0]])
        self.assertEqual(self.rows(client, "select n from t"), [[1]])
        errors = [body for name, body in client.batch("save tran s1") if name == "error"]
        self.assertEqual([e[0] for e in errors], [628])
        tokens = client.stream("begin tran save transaction s1 insert into t values (2)")
        self.assertEqual([body for name, body in tokens if name == "env"], [8])
        self.assertEqual(self.rows(client, "select @@trancount"), [[1]])
        client.batch("rollback")
        errors = [body for name, body in client.batch("exec('selec 1')") if name == "error"]
        self.assertEqual([e[0] for e in errors], [102], "the string is compiled when it runs")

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

    def test_applock_test_tells_without_taking_or_waiting(self):
        a, b = self.connect(), self.connect()
        probe = "select APPLOCK_TEST('public', '%s', '%s', 'Session') as grantable"

        def grantable(client, resource="Quillmark.patch", mode="Exclusive"):
            return [t[1][0] for t in client.batch(probe % (resource, mode)) if t[0] == "row"]

        self.assertEqual(grantable(b), [1], "nobody holds it")
        self.assertEqual(self.get(a, mode="Shared"), [0])
        cases = [(b, "Quillmark.patch", "Exclusive", 0), (b, "Quillmark.patch", "Shared", 1),
                 (b, "quillmark.patch", "Exclusive", 1), (a, "Quillmark.patch", "Exclusive", 1)]
        for client, resource, mode, expected in cases:
            with self.subTest(resource=resource, mode=mode, holder=client is a):
                started = time.monotonic()
                self.assertEqual(grantable(client, resource, mode), [expected])
                self.assertLess(time.monotonic() - started, 5, "a test never waits for the lock")
        self.assertEqual(self.get(b), [-1], "the test took nothing for b")
        self.assertEqual(self.status(a.batch(self.RELEASE % ("Quillmark.patch", "Session"))), [0])
        self.assertEqual(self.get(b), [0], "nor kept anything for a")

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


    def test_a_column_added_to_a_table_with_rows_reads_null_and_col_length_tells_it(self):
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        client.login(database="dbVantorel")
        client.batch("create table tOld (id int identity(1,1) not null, patchfile varchar(128) null)")
        client.batch("insert into tOld (patchfile) values (N'001.sql')")
        probe = ("select COL_LENGTH(N'dbo.tOld', N'patchset') as a, COL_LENGTH(N'tOld', N'PATCHFILE') as b, "
                 "COL_LENGTH(N'tOld', N'id') as c, COL_LENGTH(N'tNone', N'id') as d")
        self.assertEqual([t[1] for t in client.batch(probe) if t[0] == "row"], [[None, 128, 4, None]])
        add = ("IF COL_LENGTH(N'dbo.tOld', N'patchset') IS NULL "
               "ALTER TABLE [dbo].[tOld] ADD [patchset] [nvarchar](260) NULL")
        for _ in range(2):  # the second time finds the column and adds nothing
            self.assertEqual([t for t in client.batch(add) if t[0] == "error"], [])
        self.assertEqual([t[1] for t in client.batch(probe) if t[0] == "row"], [[520, 128, 4, None]])
        client.batch("insert into tOld (patchfile, patchset) values (N'002.sql', N'01_base')")
        rows = [t[1] for t in client.batch("select * from tOld order by id") if t[0] == "row"]
        self.assertEqual(rows, [[1, "001.sql", None], [2, "002.sql", "01_base"]])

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


INFO_5701 = ("info", (5701, 0, "Changed database context to 'dbVantorel'."))
LOCK = ("exec sp_getapplock @Resource = 'Quillmark.patch', @LockMode = 'Exclusive', @LockOwner = 'Session', "
        "@LockTimeout = 0")


class TokenStreamTest(ServerCase):
    """Which tokens end each statement, procedure and login, with their status and CurCmd."""

    def connect(self):
        client = self.raw()
        client.login(database="dbVantorel")
        return client

    def test_login_reply_order(self):
        for version, collation in ((0x74000004, True), (0x71000001, True), (0x70000000, False)):
            with self.subTest(version=hex(version)):
                client = self.raw()
                client.send(prelogin())
                client.reply(parse=False)
                client.send(login7(database="dbVantorel", version=version))
                data = client.reply(parse=False)[0]
                done_size = 13 if version >= 0x72000000 else 9  # the row count grew to 8 bytes in 7.2
                self.assertEqual(data[-done_size:], b"\xfd" + bytes(done_size - 1), "a final DONE, status 0")
                tokens = parse_tokens(data[:-done_size], detail=True)
                self.assertEqual([t[0] for t in tokens],
                                 ["env", "info"] + (["env"] if collation else []) + ["env", "info", "loginack", "env"])
                self.assertEqual([t[1] for t in tokens if t[0] == "env"], [1] + ([7] if collation else []) + [2, 4])
                self.assertEqual([t[1][0] for t in tokens if t[0] == "info"], [5701, 5703])

    def test_exec_as_the_last_statement_ends_on_a_final_doneproc(self):
        tokens = self.connect().stream("USE dbVantorel\r\n" + LOCK)
        self.assertEqual(tokens, [("env", 1), INFO_5701, ("DONE", (0x01, 0, 0)), ("DONEINPROC", (0x11, 0xC1, 1)),
                                  ("status", 0), ("DONEPROC", (0x00, 0xE0, 0))])

    def test_exec_followed_by_statements_sends_doneproc_with_more(self):
        client = self.connect()
        tokens = client.stream(LOCK + "\r\nselect 7 as n")
        self.assertEqual(tokens, [("DONEINPROC", (0x11, 0xC1, 1)), ("status", 0), ("DONEPROC", (0x01, 0xE0, 0)),
                                  ("columns", ["n"]), ("row", [7]), ("DONE", (0x10, 0xC1, 1))])
        tokens = client.stream("declare @r int exec @r = sp_releaseapplock 'none', 'Session' select @r as r")
        self.assertEqual([t[0] for t in tokens], ["error", "DONEINPROC", "status", "DONEPROC", "columns", "row", "DONE"])
        self.assertEqual(tokens[1][1][0], 0x13, "the failed statement carries ERROR")
        self.assertEqual((tokens[2], tokens[5]), (("status", -999), ("row", [-999])))

    def test_user_procedure_statements_end_in_doneinproc(self):
        client = self.connect()
        client.batch("create table t (n int null)")
        client.batch("create procedure p_two as\r\ninsert into t values (1)\r\nselect n from t\r\nprint 'end'")
        client.batch("create procedure p_code as\r\nif 1 = 1 return 5\r\nprint 'not reached'")
        client.batch("create procedure p_outer as\r\nexec p_code\r\nprint 'outer'")
        tokens = client.stream("exec p_two")
        self.assertEqual(tokens, [("DONEINPROC", (0x11, 0xC3, 1)), ("columns", ["n"]), ("row", [1]),
                                  ("DONEINPROC", (0x11, 0xC1, 1)), ("info", (0, 0, "end")),
                                  ("DONEINPROC", (0x01, 0, 0)), ("status", 0), ("DONEPROC", (0, 0xE0, 0))])
        tokens = client.stream("declare @r int\r\nexec @r = p_code\r\nselect @r as r")
        self.assertEqual(tokens, [("DONEINPROC", (0x01, 0, 0)), ("status", 5), ("DONEPROC", (0x01, 0xE0, 0)),
                                  ("columns", ["r"]), ("row", [5]), ("DONE", (0x10, 0xC1, 1))])
        tokens = client.stream("exec p_outer")
        self.assertEqual(tokens, [("DONEINPROC", (0x01, 0, 0)), ("DONEINPROC", (0x01, 0xE0, 0)),
                                  ("info", (0, 0, "outer")), ("DONEINPROC", (0x01, 0, 0)), ("status", 0),
                                  ("DONEPROC", (0, 0xE0, 0))], "only the outermost procedure returns a status")
        tokens = client.stream("set nocount on\r\nexec p_two\r\nset nocount off")
        self.assertEqual(tokens, [("DONE", (0x01, 0, 0)), ("columns", ["n"]), ("row", [1]), ("row", [1]),
                                  ("DONEINPROC", (0x01, 0xC1, 2)), ("info", (0, 0, "end")), ("status", 0),
                                  ("DONEPROC", (0x01, 0xE0, 0)), ("DONE", (0, 0, 0))],
                         "NOCOUNT keeps statements without results quiet")

    def test_every_statement_but_a_bare_declare_ends_in_a_done(self):
        cases = [
            ("use master", [("env", 1), ("info", (5701, 0, "Changed database context to 'master'.")),
                            ("DONE", (0, 0, 0))]),
            ("use dbVantorel set nocount off set language us_english",
             [("env", 1), INFO_5701, ("DONE", (1, 0, 0)), ("DONE", (1, 0, 0)), ("env", 2),
              ("info", (5703, 0, "Changed language setting to us_english.")), ("DONE", (0, 0, 0))]),
            ("print 'a' raiserror('b', 10, 1)", [("info", (0, 0, "a")), ("DONE", (1, 0, 0)),
                                                 ("info", (50000, 0, "b")), ("DONE", (0, 0, 0))]),
            ("if 1 = 0 print 'a'", [("DONE", (0, 0, 0))]),
            ("if 1 = 1 print 'a' else print 'b'", [("DONE", (1, 0, 0)), ("info", (0, 0, "a")), ("DONE", (1, 0, 0)),
                                                   ("DONE", (0, 0xCA, 0))]),
            ("if 1 = 0 print 'a' else print 'b'", [("DONE", (1, 0, 0)), ("info", (0, 0, "b")), ("DONE", (0, 0, 0))]),
            ("begin tran commit", [("env", 8), ("DONE", (1, 0, 0)), ("env", 9), ("DONE", (0, 0, 0))]),
            ("begin tran rollback", [("env", 8), ("DONE", (1, 0, 0)), ("env", 10), ("DONE", (0, 0, 0))]),
            ("create table k (n int null) insert into k values (1), (2) update k set n = 3 delete from k drop table k",
             [("DONE", (1, 0xC6, 0)), ("DONE", (0x11, 0xC3, 2)), ("DONE", (0x11, 0xC5, 2)),
              ("DONE", (0x11, 0xC4, 2)), ("DONE", (0, 0xC7, 0))]),
            ("create procedure p_x as print 1", [("DONE", (0, 0xDE, 0))]),
            ("declare @a int", [("DONE", (0, 0, 0))]),
            ("declare @a int = 4 set @a = @a + 1 select @a as a",
             [("DONE", (1, 0, 0)), ("DONE", (1, 0, 0)), ("columns", ["a"]), ("row", [5]), ("DONE", (0x10, 0xC1, 1))]),
            ("declare @a int, @b int declare @c int select @a = 1", [("DONE", (0x10, 0xC1, 1))]),
            ("select n from nowhere print 'on'", [("error", (208, 16, "Invalid object name 'nowhere'.")),
                                                  ("DONE", (3, 0xC1, 0)), ("info", (0, 0, "on")),
                                                  ("DONE", (0, 0, 0))]),
            ("select from", [("error", (102, 15, "Incorrect syntax near 'from'.")), ("DONE", (2, 0, 0))]),
            ("raiserror('x', 16, 1)", [("error", (50000, 16, "x")), ("DONE", (2, 0, 0))]),
            ("set nocount on select 1 as a set nocount off",
             [("DONE", (1, 0, 0)), ("columns", ["a"]), ("row", [1]), ("DONE", (1, 0xC1, 1)), ("DONE", (0, 0, 0))]),
        ]
        client = self.connect()
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(client.stream(text), expected)


CHECK_BATCH = ("declare @open int\r\nset @open = @@trancount\r\n"
               "select @open as trancount, db_name() as dbname, @@options & 2 as implicit_transactions\r\n"
               "if @@trancount > 0 rollback\r\nuse dbVantorel\r\nset implicit_transactions off\r\n"
               "if @open = 0 insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'x.sql', N'AB')")


class VariableTest(ServerCase):
    def connect(self):
        client = self.raw()
        client.login(database="dbVantorel")
        return client

    @staticmethod
    def rows(tokens):
        return [t[1] for t in tokens if t[0] == "row"]

    @staticmethod
    def errors(tokens):
        return [t[1][:2] for t in tokens if t[0] == "error"]

    def test_declare_set_and_select_assign_within_the_batch(self):
        client = self.connect()
        client.batch("create table t (n int null, s varchar(10) null)")
        client.batch("insert into t values (1, 'a'), (2, 'b'), (3, 'c')")
        cases = [
            ("declare @a int, @b varchar(3) = 'xyz' + 'w', @c nvarchar(2) = N'日本語' select @a, @b, @c",
             [[None, "xyz", "日本"]]),
            ("declare @n sysname = replicate_me select @n", None),
            ("declare @n sysname = N'dbVantorel' select datalength(@n), @n", [[20, "dbVantorel"]]),
            ("declare @a int = 1 set @a = @a * 10 + 2 select @a + 1", [[13]]),
            ("declare @m int, @s varchar(10) select @m = n, @s = s from t where n < 3 order by n select @m, @s",
             [[2, "b"]]),
            ("declare @m int = 9 select @m = n from t where n > 5 select @m", [[9]]),
            ("declare @A int = 4 select @a", [[4]]),
            ("declare @v varchar(4) = N'ação€日' select @v, datalength(@v)", [["ação", 4]]),
            ("declare @v varchar(5) = N'a日b' select @v", [["a?b"]]),
            ("declare @v varchar(5) = N'a😀b' select @v, datalength(@v)", [["a??b", 4]]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                tokens = client.batch(text)
                if expected is None:
                    self.assertTrue(self.errors(tokens))
                else:
                    self.assertEqual(self.rows(tokens), expected, tokens)

    def test_variables_are_scoped_to_the_batch_and_checked_before_it_runs(self):
        client = self.connect()
        client.batch("declare @kept int = 5")
        cases = [("select @kept", (137, 15)), ("print 'ran' select @nope", (137, 15)),
                 ("set @nope = 1", (137, 15)), ("select @late declare @late int", (137, 15)),
                 ("declare @a int declare @A int", (134, 15)), ("declare @a int select @a = 1, 2", (141, 15))]
        for text, error in cases:
            with self.subTest(text=text):
                tokens = client.batch(text)
                self.assertEqual(self.errors(tokens), [error])
                self.assertNotIn(("info", (0, 0, "ran")), tokens, "a compile error runs nothing")
                self.assertEqual(tokens[-1], ("done", (0x02, 0)))

    def test_exec_stores_the_return_code(self):
        client = self.connect()
        other = self.connect()
        self.assertEqual(self.rows(other.batch("declare @r int exec @r = " + LOCK[5:] + " select @r")), [[0]])
        text = "declare @r int = 7\r\nexec @r = " + LOCK[5:] + "\r\nselect @r as r"
        self.assertEqual(self.rows(client.batch(text)), [[-1]])

    def test_options_report_the_set_options(self):
        client = self.connect()
        cases = [("", 0), ("set implicit_transactions on", 2), ("set ansi_warnings on", 8 + 2),
                 ("set nocount on set quoted_identifier off", 512 + 8 + 2),
                 ("set implicit_transactions off set ansi_warnings off set nocount off", 0),
                 ("set ansi_nulls, ansi_padding on", 48), ("set ansi_nulls, ansi_padding off", 0),
                 ("set ansi_defaults on", 2 + 4 + 8 + 16 + 32 + 256 + 1024),
                 ("set ansi_defaults off set quoted_identifier on", 256),
                 ("set xact_abort on set arithabort on set concat_null_yields_null on", 256 + 16384 + 64 + 4096)]
        client.batch("set quoted_identifier off")
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(self.rows(client.batch(text + "\r\nselect @@options as o")), [[expected]])

    def test_implicit_transactions_open_on_the_documented_statements(self):
        client = self.connect()
        client.batch("create table t (n int null)")
        opening = ["select * from t", "select count(*) from t", "select (select top (1) n from t) as n",
                   "insert into t values (1)", "update t set n = 2", "delete from t", "create table u (n int null)",
                   "drop table t2", "alter table t add m int null", "select 1 as a from (values (1)) as v (a) "
                   "join t on t.n = v.a"]
        not_opening = ["select 1", "select @@trancount", "print 'x'", "set nocount off", "declare @a int",
                       "select a from (values (1)) as v (a)", "use dbVantorel", "exec sp_getapplock 'r', 'Shared', "
                       "'Session', 0", "if 1 = 1 print 'y'"]
        client.batch("create table t2 (n int null)")
        client.batch("set implicit_transactions on")
        for text in opening + not_opening:
            with self.subTest(text=text):
                tokens = client.batch(text)
                self.assertEqual(self.errors(tokens), [])
                envs = [t[1][0] for t in tokens if t[0] == "env" and t[1][0] in (8, 9, 10)]
                self.assertEqual(envs, [8] if text in opening else [])
                self.assertEqual(self.rows(client.batch("select @@trancount")), [[1 if text in opening else 0]])
                client.batch("if @@trancount > 0 rollback")
        client.batch("create table t2 (n int null)")
        self.assertEqual(self.rows(client.batch("begin tran select @@trancount")), [[2]])
        client.batch("commit")
        self.assertEqual(self.rows(client.batch("select @@trancount")), [[1]], "the implicit one stays open")
        client.batch("commit")
        self.assertEqual(self.rows(client.batch("insert into t values (3) select @@trancount")), [[1]])
        client.close()
        observer = self.connect()
        for _ in range(200):  # a session that ends with the implicit transaction open rolls it back
            if self.rows(observer.batch("select count(*) from t")) == [[0]]:
                break
            time.sleep(0.05)
        self.assertEqual(self.rows(observer.batch("select count(*) from t")), [[0]])

    def test_the_check_batch_after_a_script(self):
        client = self.connect()
        client.batch(BOOTSTRAP_BODY)
        client.batch("set implicit_transactions on select * from tQuillmark")
        tokens = client.batch(CHECK_BATCH)
        self.assertEqual([t for t in tokens if t[0] in ("columns", "row")],
                         [("columns", ["trancount", "dbname", "implicit_transactions"]), ("row", [1, "dbVantorel", 2])])
        self.assertEqual(self.rows(client.batch("select count(*) from tQuillmark select @@trancount, @@options & 2")),
                         [[0], [0, 0]], "rolled back, nothing recorded, implicit transactions off")
        tokens = client.batch(CHECK_BATCH)
        self.assertEqual(self.rows(tokens), [[0, "dbVantorel", 0]])
        self.assertEqual(tokens[-1], ("done", (0x10, 1)), "the insert is the last statement")
        self.assertEqual(self.rows(client.batch("select patchfile, md5 from tQuillmark")), [["x.sql", "AB"]])


def pending_view(names):
    """The pending view's statement for (name, md5) pairs."""
    values = ", ".join("(%d, N'%s', N'%s')" % (i, n.replace("'", "''"), m) for i, (n, m) in enumerate(names))
    stored = "cast(isnull((select top (0) patchfile from tQuillmark), v.patchfile) as nvarchar(4000))"
    converted = "cast(convert(varchar(128), v.patchfile) as nvarchar(4000))"
    return ("select v.n, case when t.id is null then 0 else 1 end as named, t.datahora, "
            "case when t.md5 = v.md5 then 1 else 0 end as applied, "
            "case when %s then 1 else 0 end as recordable from (values %s) as v (n, patchfile, md5) "
            "left join tQuillmark as t on t.patchfile = v.patchfile" % (" and ".join(
                "%s = v.patchfile collate Latin1_General_BIN2 and datalength(%s) = datalength(v.patchfile)"
                % (form, form) for form in (stored, converted)), values))


class PendingViewTest(ServerCase):
    def setUp(self):
        super().setUp()
        self.client = self.raw()
        self.client.login(database="dbVantorel")
        self.client.batch(BOOTSTRAP_BODY)

    def rows(self, text):
        tokens = self.client.batch(text)
        self.assertEqual([t for t in tokens if t[0] == "error"], [])
        return [t[1] for t in tokens if t[0] == "row"]

    def test_named_applied_and_recordable_per_listed_name(self):
        long_name = "d" * 124 + ".sql"
        self.rows("insert into tQuillmark (patchfile, md5) values ('a.sql', 'AA'), ('b.sql', 'BB'), "
                  "(N'ação.sql', 'CC')")
        names = [("a.sql", "AA"), ("B.SQL", "XX"), ("ação.sql", "CC"), ("日本.sql", "DD"), ("new.sql", "EE"),
                 (long_name, "FF"), (long_name + "x", "GG"), ("ü€ß.sql", "HH"), ("sp ace.sql  ", "II"),
                 ("e\u0301.sql", "JJ"), ("a😀.sql", "KK")]
        rows = sorted(self.rows(pending_view(names)))
        got = [(r[0], r[1], r[3], r[4]) for r in rows]
        self.assertEqual(got, [(0, 1, 1, 1), (1, 1, 0, 1), (2, 1, 1, 1), (3, 0, 0, 0), (4, 0, 0, 1), (5, 0, 0, 1),
                               (6, 0, 0, 0), (7, 0, 0, 1), (8, 0, 0, 1), (9, 0, 0, 0), (10, 0, 0, 0)])
        self.assertIsNotNone(rows[0][2], "a recorded name has its time")
        self.assertIsNone(rows[3][2], "an unmatched row has nulls")
        self.assertEqual(len(self.rows(pending_view([("n%d.sql" % i, "00") for i in range(1000)]))), 1000)

    def test_isnull_cast_and_datalength_take_sql_servers_types(self):
        sub = "(select top (0) patchfile from tQuillmark)"
        cases = [("isnull(%s, N'日本x')" % sub, "??x"),
                 ("isnull(%s, replicate)" % sub, None),
                 ("datalength(isnull(%s, N'€ü'))" % sub, 2),
                 ("datalength(cast(N'€ü' as nvarchar(10)))", 4),
                 ("datalength(N'😀')", 4),
                 ("cast(N'abcdef' as nvarchar(3))", "abc"),
                 ("cast(N'日本' as varchar(10))", "??"),
                 ("cast('abc' as varchar)", "abc"),
                 ("datalength(cast(N'%s' as varchar))" % ("y" * 40), 30),
                 ("isnull(null, N'z')", "z"),
                 ("isnull((select top (1) n from (values (N'q')) as v (n)), N'w')", "q"),
                 ("datalength(cast(isnull(%s, N'%s') as nvarchar(4000)))" % (sub, "k" * 130), 256),
                 ("datalength(cast(convert(varchar(128), N'%s') as nvarchar(4000)))" % ("k" * 140), 256),
                 ("cast(convert(varchar(128), N'ü→') as nvarchar(4000))", "ü?"),
                 ("case when N'Abc' = N'abc' collate Latin1_General_BIN2 then 1 else 0 end", 0),
                 ("case when N'abc  ' = N'abc' collate Latin1_General_BIN2 then 1 else 0 end", 1),
                 ("case when N'é' = N'e' collate Latin1_General_BIN2 then 1 else 0 end", 0),
                 ("case when N'Abc' = N'abc' then 1 else 0 end", 1),
                 ("case when 1 = 1 and 2 = 3 then 1 else 0 end", 0)]
        for expr, expected in cases:
            with self.subTest(expr=expr):
                tokens = self.client.batch("select %s as x" % expr)
                if expected is None:
                    self.assertTrue([t for t in tokens if t[0] == "error"])
                else:
                    self.assertEqual([t[1] for t in tokens if t[0] == "row"], [[expected]])

    def test_insert_into_varchar_stores_what_the_column_holds(self):
        long_name = "L" * 130
        self.rows("insert into tQuillmark (patchfile, md5) values (N'日€.sql', 'AA'), (N'%s', 'BB')" % long_name)
        self.assertEqual(self.rows("select patchfile from tQuillmark order by id"), [["?€.sql"], ["L" * 128]])
        tokens = self.client.batch("set ansi_warnings on insert into tQuillmark (patchfile) values (N'%s') "
                                   "set ansi_warnings off" % long_name)
        self.assertEqual([t[1] for t in tokens if t[0] == "error"],
                         [(8152, 16, "String or binary data would be truncated.")])
        self.assertEqual(self.rows("select count(*) from tQuillmark"), [[2]])

    def test_trailing_blanks_follow_the_columns_ansi_padding(self):
        self.rows("create table unpadded (v varchar(4) null, n nvarchar(4) null) set ansi_padding on "
                  "create table padded (v varchar(4) null) set ansi_padding off")
        self.rows("set ansi_warnings on insert into unpadded values ('ab  ', N'ab      ') "
                  "insert into padded values ('ab      ') set ansi_warnings off")
        self.assertEqual(self.rows("select datalength(v), datalength(n) from unpadded"), [[2, 8]])
        self.assertEqual(self.rows("select datalength(v) from padded"), [[4]], "cut to its length, no warning")


class CollationTest(ServerCase):
    """Equality of texts under the database's collation, SQL_Latin1_General_CP1_CI_AS: Unicode data
    (and varchar compared with nvarchar) by the Windows rules, two varchar values by the code page's
    sort order, an explicit COLLATE taking precedence."""

    def setUp(self):
        super().setUp()
        self.client = self.raw()
        self.client.login(database="dbVantorel")

    def rows(self, text):
        tokens = self.client.batch(text)
        self.assertEqual([t for t in tokens if t[0] == "error"], [])
        return [t[1] for t in tokens if t[0] == "row"]

    def test_equal_texts_per_type_and_collation(self):
        cases = [("N'straße'", "N'strasse'", 1), ("N'STRASSE'", "N'straße'", 1), ("'straße'", "'strasse'", 0),
                 ("'straße'", "N'strasse'", 1), ("N'Æther'", "N'aether'", 1), ("N'cœur'", "N'COEUR'", 1),
                 ("'cœur'", "'coeur'", 0), ("N'café'", "N'cafe'", 0), ("N'ä'", "N'ae'", 0),
                 ("N'Abc  '", "N'aBC'", 1), ("'Abc'", "'aBC  '", 1),
                 ("N'café'", "N'CAFE' collate Latin1_General_CI_AI", 1),
                 ("N'straße'", "N'strasse' collate Latin1_General_BIN2", 0),
                 ("N'abc  '", "N'abc' collate Latin1_General_BIN2", 1),
                 ("N'Abc'", "N'abc' collate Latin1_General_CS_AS", 0),
                 ("N'straße'", "N'strasse' collate Latin1_General_CS_AS", 1),
                 ("'straße'", "'strasse' collate Latin1_General_CI_AS", 1),
                 ("'straße'", "'strasse' collate SQL_Latin1_General_CP1_CI_AS", 0)]
        for left, right, equal in cases:
            with self.subTest(left=left, right=right):
                self.assertEqual(self.rows("select case when %s = %s then 1 else 0 end as x" % (left, right)),
                                 [[equal]])

    def test_joins_and_groups_compare_as_the_equality_does(self):
        self.rows("create table names (v varchar(20) null)")
        self.rows("insert into names (v) values ('straße'), ('Æther'), ('café')")
        joined = self.rows("select v.n, t.v from (values (1, N'STRASSE'), (2, N'aether'), (3, N'cafe')) as v (n, x) "
                           "join names as t on t.v = v.x")
        self.assertEqual(sorted(joined), [[1, "straße"], [2, "Æther"]])
        self.rows("create table other (w varchar(20) null)")
        self.rows("insert into other (w) values ('strasse'), ('ÆTHER')")
        self.assertEqual(self.rows("select t.v, o.w from names as t join other as o on o.w = t.v"),
                         [["Æther", "ÆTHER"]], "two varchar columns by the code page's sort order")
        grouped = self.rows("select v.n, min(w.n) as same from (values (0, N'a'), (1, N'straße'), (2, N'STRASSE'), "
                            "(3, N'œ')) as v (n, x) join (values (0, N'a'), (1, N'straße'), (2, N'STRASSE'), "
                            "(3, N'œ'), (4, N'OE')) as w (n, x) on cast(w.x as nvarchar(10)) = v.x group by v.n")
        self.assertEqual(sorted(grouped), [[0, 0], [1, 1], [2, 1], [3, 3]])
        counted = self.rows("select w.x, count(*) as c from (values (N'straße'), (N'Strasse'), (N'café'), "
                            "(N'cafe')) as w (x) group by w.x")
        self.assertEqual(sorted(c for _, c in counted), [1, 1, 2])


class RowFindingTest(ServerCase):
    """A WHERE that requires a text column to equal a constant finds the rows that reading every row
    finds, in the same order, whatever happened to the table before; `or 1 = 0` makes the server
    read every row."""

    CONDITIONS = ["v = 'strasse'", "v = N'strasse'", "'STRASSE' = v", "v = N'Abc'", "v = 'abc  '",
                  "v = N'cafe' collate Latin1_General_CI_AI", "v collate Latin1_General_BIN2 = 'straße'",
                  "n = N'ÆTHER'", "n = N'Strasse' and k = 2", "k = 2 and v = N'stra' + N'sse'", "v = @x",
                  "v = N'none'", "v = N'abc' and n is null", "(v = N'abc' or v = N'cafe') and k = 1"]

    def setUp(self):
        super().setUp()
        self.client = self.raw()
        self.client.login(database="dbVantorel")
        self.run_ok("create table t (id int identity(1,1) not null, v varchar(20) null, n nvarchar(20) null, "
                    "k int null)")
        self.run_ok("insert into t (v, n, k) values ('straße', N'strasse', 1), ('strasse', N'ÆTHER', 2), "
                    "('STRASSE', null, 2), ('Abc  ', N'aether', 1), ('abc', null, 1), ('café', N'straße', 2), "
                    "(null, N'x', 1), ('cafe', N'STRASSE', 1)")

    def run_ok(self, text):
        tokens = self.client.batch(text)
        self.assertEqual([t for t in tokens if t[0] == "error"], [], text)
        return [t[1] for t in tokens if t[0] == "row"]

    def found(self, condition, everyRow=False):
        where = "(%s) or 1 = 0" % condition if everyRow else condition
        return self.run_ok("declare @x varchar(20) set @x = 'STRASSE' select id from t where %s" % where)

    def assert_found_as_by_reading_every_row(self, step):
        for condition in self.CONDITIONS:
            with self.subTest(step=step, condition=condition):
                self.assertEqual(self.found(condition), self.found(condition, everyRow=True))

    def test_equalities_under_each_collation(self):
        expected = {"v = 'strasse'": [2, 3], "v = N'strasse'": [1, 2, 3], "v = N'Abc'": [4, 5],
                    "v = N'cafe' collate Latin1_General_CI_AI": [6, 8],
                    "v collate Latin1_General_BIN2 = 'straße'": [1], "n = N'ÆTHER'": [2, 4],
                    "n = N'Strasse' and k = 2": [6], "v = @x": [2, 3], "v = N'none'": []}
        for condition, ids in expected.items():
            with self.subTest(condition=condition):
                self.assertEqual(self.found(condition), [[i] for i in ids])
        self.assert_found_as_by_reading_every_row("as inserted")

    def test_after_every_kind_of_change(self):
        steps = [("rows added", "insert into t (v, n, k) values ('Strasse', N'abc', 2), ('ABC', null, 1)"),
                 ("the compared column updated", "update t set v = 'abc' where v = N'strasse' and k = 2"),
                 ("another column updated", "update t set n = null where n = N'aether'"),
                 ("rows deleted", "delete from t where v = 'cafe'"),
                 ("a column added", "alter table t add w varchar(5) null"),
                 ("more rows", "insert into t (v, k) values ('café', 1), ('strasse', 2)"),
                 ("work rolled back", "begin tran insert into t (v, k) values ('abc', 1) "
                                      "update t set v = 'cafe' where v = 'abc' delete from t where v = N'café' "
                                      "rollback"),
                 ("every row deleted", "delete from t")]
        for step, statement in steps:
            self.run_ok(statement)
            self.assert_found_as_by_reading_every_row(step)

    def test_a_rollback_takes_back_each_statement_whatever_came_after_it(self):
        before = self.run_ok("select * from t")
        self.run_ok("begin tran insert into t (v, k) values ('new', 3) update t set v = 'changed' where k = 3 "
                    "or v = 'abc' alter table t add w int null update t set w = 1 delete from t where k = 1 "
                    "rollback")
        self.assertEqual(self.run_ok("select * from t"), before)

    def test_a_failing_update_changes_no_row(self):
        self.run_ok("create table c (id int identity(1,1) not null, v varchar(5) not null)")
        self.run_ok("insert into c (v) values ('a'), ('b'), ('c')")
        tokens = self.client.batch("update c set v = case when id = 3 then null else 'x' end")
        self.assertEqual([t[1][0] for t in tokens if t[0] == "error"], [515])
        self.assertEqual(self.run_ok("select v from c"), [["a"], ["b"], ["c"]])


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


# ENCRYPTION values a client sends -> (value answered, connection refused), for each server setting:
# SQL Server without a certificate, with one, and with Force Encryption.
OFF, ON, NOT_SUP, REQ = 0, 1, 2, 3
NEGOTIATION = {
    "not-supported": {OFF: (NOT_SUP, False), ON: (NOT_SUP, True), NOT_SUP: (NOT_SUP, False), REQ: (NOT_SUP, True)},
    "off": {OFF: (OFF, False), ON: (ON, False), NOT_SUP: (NOT_SUP, False), REQ: (ON, False)},
    "required": {OFF: (REQ, False), ON: (ON, False), NOT_SUP: (REQ, True), REQ: (ON, False)},
}


class EncryptionNegotiationTest(unittest.TestCase):
    def test_prelogin_answer_follows_the_server_setting(self):
        for setting, answers in NEGOTIATION.items():
            server = ServerProcess(encryption=None if setting == "not-supported" else setting)
            self.addCleanup(server.stop)
            for client_value, (answer, refused) in answers.items():
                with self.subTest(setting=setting, client=client_value):
                    client = RawClient(server.port)
                    self.addCleanup(client.close)
                    self.assertEqual(client.prelogin_encryption(client_value), answer)
                    if refused:
                        self.assertTrue(client.closed(), "a refused client's connection is closed")
                    client.close()
                    event = server.records("prelogin")[-1]
                    self.assertEqual((event["client_encryption"], event["server_encryption"]),
                                     (client_value, answer))
                    self.assertEqual(event["follows"] == "refused", refused)


class EncryptedSessionTest(unittest.TestCase):
    def server(self, setting):
        server = ServerProcess(encryption=setting)
        self.addCleanup(server.stop)
        return server

    def test_login_only_encryption_leaves_the_rest_in_clear(self):
        server = self.server("off")
        client = RawClient(server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.prelogin_encryption(OFF), OFF)
        tls, kinds = client.tls_handshake()
        self.assertEqual(set(kinds), {0x12}, "the server's handshake goes in PRELOGIN packets")
        client.send_tls(tls, login7())
        self.assertIn("loginack", [name for name, _ in client.reply()[0]])
        self.assertIn(("row", [42]), client.batch("select 41 + 1"))
        login = server.records("login")[-1]
        self.assertEqual((login["login_encrypted"], login["session_encrypted"]), (True, False))

    def test_whole_session_goes_in_tls_records(self):
        server = self.server("required")
        client = RawClient(server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.prelogin_encryption(OFF), REQ)
        tls, _ = client.tls_handshake()
        client.send_tls(tls, login7())
        plain = b""
        while len(plain) < 8 or len(plain) < struct.unpack_from(">H", plain, 2)[0]:
            header = client.raw_bytes(5)
            self.assertEqual(header[0], 0x17, "the login reply comes as TLS application data")
            client.tls_in.write(header + client.raw_bytes(struct.unpack_from(">H", header, 3)[0]))
            try:
                plain += tls.read(65536)
            except ssl.SSLWantReadError:
                pass
        self.assertEqual(plain[0], 4, "inside TLS: a TDS reply packet")
        login = server.records("login")[-1]
        self.assertEqual((login["login_encrypted"], login["session_encrypted"]), (True, True))

    def test_login_in_clear_after_negotiating_encryption_is_not_accepted(self):
        server = self.server("required")
        client = RawClient(server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.prelogin_encryption(OFF), REQ)
        client.send(login7())
        self.assertTrue(client.closed())
        self.assertEqual(server.records("login"), [])
        skipped = RawClient(server.port)  # no PRELOGIN at all: encryption never negotiated
        self.addCleanup(skipped.close)
        skipped.send(login7())
        self.assertTrue(skipped.closed())
        self.assertEqual(server.records("login"), [])

    def test_freetds_encryption_settings_against_each_server_setting(self):
        # (server, freetds.conf encryption, logs in, login encrypted, session encrypted);
        # None is FreeTDS's default, "request".
        cases = [("not-supported", None, True, False, False), ("not-supported", "require", False, None, None),
                 ("off", None, True, True, False), ("off", "require", True, True, True),
                 ("off", "off", True, False, False),
                 ("required", None, True, True, True), ("required", "require", True, True, True),
                 ("required", "off", False, None, None)]
        servers = {}
        # Longer than a packet: the request spans several packets, inside TLS records or not.
        script = "select 'ok-' + 'marker' -- %s\ngo" % ("x" * 9000)
        for setting, encryption, logs_in, login_encrypted, session_encrypted in cases:
            with self.subTest(server=setting, client=encryption):
                if setting not in servers:
                    servers[setting] = self.server(None if setting == "not-supported" else setting)
                server = servers[setting]
                logins = len(server.records("login"))
                result = server.tsql(script, encryption=encryption)
                self.assertEqual("ok-marker" in result.stdout, logs_in, result.stdout + result.stderr)
                if not logs_in:
                    self.assertEqual(len(server.records("login")), logins)
                    continue
                login = server.records("login")[-1]
                self.assertTrue(login["accepted"])
                self.assertEqual((login["login_encrypted"], login["session_encrypted"]),
                                 (login_encrypted, session_encrypted))
                self.assertIn("x" * 9000, server.records("batch")[-1]["text"])


class Tds8Test(unittest.TestCase):
    """TDS 8.0 as MS-TDS has it: TLS from the client's first byte (ALPN tds/8.0), the PRELOGIN
    exchange inside it, then the login; with Force Strict Encryption a TDS 7.x client is
    disconnected."""

    def server(self, strict):
        server = ServerProcess("--strict", strict, encryption="required")
        self.addCleanup(server.stop)
        return server

    def tls_client(self, server, alpn=("tds/8.0",)):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        tls = ctx.wrap_socket(sock)
        self.addCleanup(tls.close)
        return tls

    @staticmethod
    def message(tls):
        data = b""
        while True:
            header = b""
            while len(header) < 8:
                chunk = tls.recv(8 - len(header))
                if not chunk:
                    raise EOFError("server closed the connection")
                header += chunk
            kind, status, length = struct.unpack(">BBH", header[:4])
            body = b""
            while len(body) < length - 8:
                body += tls.recv(length - 8 - len(body))
            data += body
            if status & 1:
                return kind, data

    def test_tls_first_then_prelogin_and_login_inside_it(self):
        for strict in ("offered", "forced"):
            with self.subTest(strict=strict):
                server = self.server(strict)
                tls = self.tls_client(server)
                self.assertEqual(tls.selected_alpn_protocol(), "tds/8.0")
                tls.sendall(prelogin(NOT_SUP))
                kind, reply = self.message(tls)
                self.assertEqual(kind, 4, "the PRELOGIN answer, inside TLS")
                self.assertEqual(reply[5 * 5 + 1:5 * 5 + 1 + 6][:2], bytes([16, 0]),
                                 "a server with TDS 8.0 is SQL Server 2022 (16.x)")
                tls.sendall(login7())
                kind, tokens = self.message(tls)
                self.assertIn("loginack", [name for name, _ in parse_tokens(tokens)])
                event = server.records("tls")[-1]
                self.assertEqual(event["first_bytes"][:2], "16", "a TLS handshake record first")
                self.assertEqual(event["alpn"], "tds/8.0")
                self.assertTrue(server.records("prelogin")[-1]["tds8"])
                login = server.records("login")[-1]
                self.assertEqual((login["login_encrypted"], login["session_encrypted"]), (True, True))

    def test_forced_strict_disconnects_a_tds7_client(self):
        server = self.server("forced")
        client = RawClient(server.port)
        self.addCleanup(client.close)
        client.send(prelogin(ON))
        self.assertTrue(client.closed(), "no answer to a PRELOGIN in clear")
        event = server.records("prelogin")[-1]
        self.assertEqual((event["follows"], event["tds8"]), ("refused", False))
        self.assertEqual(server.records("login"), [])

    def test_offered_strict_still_takes_a_tds7_client(self):
        server = self.server("offered")
        client = RawClient(server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.prelogin_encryption(ON), ON)

    def test_a_server_without_tds8_does_not_take_tls_first(self):
        server = ServerProcess(encryption="required")
        self.addCleanup(server.stop)
        with self.assertRaises((ssl.SSLError, OSError, EOFError)):
            self.tls_client(server)
        self.assertEqual(server.records("login"), [])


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

    def test_attention_while_the_reply_streams_keeps_what_was_sent_and_ends_in_the_acknowledgement(self):
        # The statements that ended before the cut keep their DONE tokens; the acknowledgement is
        # a DONE of its own with DONE_ATTN and no DONE_MORE, the last token of the reply.
        server = ServerProcess("--stream-ms", "50")
        self.addCleanup(server.stop)
        client = RawClient(server.port)
        self.addCleanup(client.close)
        client.login()
        client.send(sql_batch("create table tS (a int) insert into tS values (1) "
                              "waitfor delay '00:00:20' insert into tS values (2)"))
        time.sleep(0.5)
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        tokens = parse_tokens(client.reply(parse=False)[0], detail=True)
        dones = [t for t in tokens if t[0].startswith("DONE")]
        self.assertEqual([d[0] for d in dones[:2]], ["DONE", "DONE"])  # create table, the insert
        self.assertEqual(dones[1][1], (0x11, 0xC3, 1))
        self.assertTrue(all(d == ("DONEINPROC", (0x01, 0, 0)) for d in dones[2:-2]))
        self.assertEqual(dones[-1], ("DONE", (0x20, 0, 0)))
        self.assertFalse(any(d[1][0] & 0x20 for d in dones[:-1]))
        self.assertEqual(client.batch("select count(*) from tS")[-2], ("row", [1]))
        self.assertEqual([r["cut"] for r in server.records("attention")], [True])

    def test_attention_during_a_late_reply_gets_the_whole_reply_then_its_own_acknowledgement(self):
        # The batch ended before the attention came: its reply is whole (a final DONE without
        # DONE_MORE), and the acknowledgement follows as a message of its own.
        server = ServerProcess("--reply-delay-ms", "800")
        self.addCleanup(server.stop)
        client = RawClient(server.port)
        self.addCleanup(client.close)
        client.login()
        client.send(sql_batch("create table tL (a int) insert into tL values (1)"))
        time.sleep(0.3)
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        tokens = parse_tokens(client.reply(parse=False)[0], detail=True)
        self.assertEqual(tokens[-1], ("DONE", (0x10, 0xC3, 1)))
        self.assertEqual(parse_tokens(client.reply(parse=False)[0], detail=True), [("DONE", (0x20, 0, 0))])
        self.assertEqual(client.batch("select count(*) from tL")[-2], ("row", [1]))
        self.assertEqual([r["cut"] for r in server.records("attention")], [False])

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
        packet = sql_batch(text, packet_size=32767)  # one packet, cut below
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


class MessageFlushTest(ServerCase):
    """Messages reach the client as SQL Server sends them: RAISERROR ... WITH NOWAIT at once,
    with whatever the output buffer held before it; PRINT and RAISERROR without NOWAIT only when
    a packet is full or the batch ends."""

    @staticmethod
    def infos(payload):
        return [t[1][2] for t in parse_tokens(payload) if t[0] in ("info", "error")]

    def test_nowait_flushes_the_buffer_and_print_waits(self):
        cases = [
            # batch, [(messages of a packet, whether it ends the reply, earliest, latest arrival)]
            ("print 'before' raiserror('step 1', 0, 1) with nowait print 'after' "
             "waitfor delay '00:00:00.6' raiserror('step %d', 10, 1, 2) with nowait "
             "waitfor delay '00:00:00.6' select 1",
             [(["before", "step 1"], False, 0.0, 0.4), (["after", "step 2"], False, 0.6, 1.0),
              ([], True, 1.2, 2.0)]),
            ("print 'waits' raiserror('also waits', 0, 1) waitfor delay '00:00:00.6'",
             [(["waits", "also waits"], True, 0.6, 1.2)]),
            ("raiserror('last', 0, 1) with nowait", [(["last"], False, 0.0, 0.4), ([], True, 0.0, 0.4)]),
            ("raiserror('failed', 16, 1) with nowait waitfor delay '00:00:00.6'",
             [(["failed"], False, 0.0, 0.4), ([], True, 0.6, 1.2)]),
        ]
        client = self.raw()
        client.login()
        for batch, expected in cases:
            with self.subTest(batch=batch):
                packets = client.timed_packets(batch)
                self.assertEqual(len(packets), len(expected), [p[1:] for p in packets])
                for (at, status, payload), (messages, last, earliest, latest) in zip(packets, expected):
                    self.assertEqual(self.infos(payload), messages)
                    self.assertEqual(bool(status & 1), last)
                    self.assertTrue(earliest <= at <= latest, "%s arrived after %.2f s" % (messages, at))

    def test_a_full_buffer_goes_out_before_the_batch_ends(self):
        client = self.raw()
        client.login()
        prints = " ".join("print '%s'" % ("%03d" % i * 30) for i in range(100))
        packets = client.timed_packets(prints + " waitfor delay '00:00:00.8'")
        early = [p for p in packets if p[0] < 0.5]
        self.assertGreater(len(early), 1)
        self.assertTrue(all(len(p[2]) == 4096 - 8 and not p[1] & 1 for p in early))
        self.assertGreaterEqual(packets[-1][0], 0.8)
        self.assertEqual(len(self.infos(b"".join(p[2] for p in packets))), 100)


class ReplyDelayTest(ServerCase):
    extra_args = ("--reply-delay-ms", "300")

    def test_every_reply_waits_and_each_request_is_recorded(self):
        client = self.raw()
        started = time.monotonic()
        client.send(prelogin())
        client.reply(parse=False)
        self.assertGreaterEqual(time.monotonic() - started, 0.3, "the pre-login reply")
        client.send(login7())
        client.reply()
        self.assertGreaterEqual(time.monotonic() - started, 0.6, "the login reply")
        for text in ("select 1", "select 2 select 3"):
            started = time.monotonic()
            client.batch(text)
            self.assertGreaterEqual(time.monotonic() - started, 0.3)
        rpc = struct.pack("<IIHQI", 22, 18, 2, 0, 1) + struct.pack("<H", 4) + "p_rt".encode("utf-16-le") + b"\0\0"
        client.send(struct.pack(">BBHHBB", 3, 1, len(rpc) + 8, 0, 1, 0) + rpc)
        client.reply()
        conn = self.server.records("login")[-1]["conn"]
        self.assertEqual([r["event"] for r in self.server.records() if r.get("conn") == conn and
                          r["event"] in ("batch", "rpc")], ["batch", "batch", "rpc"])


class FaultTest(unittest.TestCase):
    """--fault: the Nth batch holding the text (or, with "=", that is the text) meets the fault, once."""

    def start(self, fault):
        server = ServerProcess("--fault", fault)
        self.addCleanup(server.stop)
        client = RawClient(server.port, timeout=1.5)
        self.addCleanup(client.close)
        client.login()
        client.batch("create table tF (a int)")
        return server, client

    def test_drop_after_keeps_what_ran_and_only_the_nth_match_meets_it(self):
        server, client = self.start("drop:after:2:insert into tF")
        client.batch("insert into tF values (1)")
        client.send(sql_batch("insert into tF values (2)"))
        self.assertTrue(client.closed())
        again = RawClient(server.port)
        self.addCleanup(again.close)
        again.login()
        self.assertEqual(again.batch("select count(*) from tF")[-2], ("row", [2]))
        again.batch("insert into tF values (3)")  # the fault is spent
        self.assertEqual([r["when"] for r in server.records("fault")], ["after"])

    def test_stall_before_answers_nothing_not_even_an_attention(self):
        server, client = self.start("stall:before:1:=insert into tF values (1)")
        client.batch("insert into tF values (1) insert into tF values (2)")  # not the whole text
        client.send(sql_batch("  insert into tF values (1) "))
        time.sleep(0.3)
        client.send(struct.pack(">BBHHBB", 6, 1, 8, 0, 1, 0))
        with self.assertRaises(socket.timeout):
            client.reply()
        time.sleep(0.3)
        self.assertEqual([r.get("unanswered") for r in server.records("attention")], [True])
        client.close()
        other = RawClient(server.port)
        self.addCleanup(other.close)
        other.login()
        self.assertEqual(other.batch("select count(*) from tF")[-2], ("row", [2]), "it never ran")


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
