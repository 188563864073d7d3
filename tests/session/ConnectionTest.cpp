#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonObject>
#include <QThread>

#include "SessionTarget.h"
#include "common/Error.h"
#include "platform/TlsReadTap.h"
#include "runner/ScriptRunner.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingStore.h"

namespace qm::test {
namespace {

// The message of the DatabaseError that `action` raises; fails the test when it raises none.
template <typename F>
QString databaseErrorOf(F&& action) {
    try {
        action();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EZSQLException"));
        return e.message();
    }
    ADD_FAILURE() << "no DatabaseError";
    return {};
}

QStringList eventsOf(const TdsTestServer& server, const QString& event) {
    QStringList out;
    for (const QJsonObject& r : server.records(event)) {
        out << QString::number(r.value("conn").toInt());
    }
    return out;
}

class ConnectionTest : public SessionTest {
protected:
    void connect() {
        configure(conn);
        conn.connect();
    }
    Connection conn;
};
QM_SESSION_TARGETS(ConnectionTest);

TEST_P(ConnectionTest, LoginOpensDbVantorelWithTheSessionOptions) {
    connect();
    EXPECT_TRUE(conn.connected());
    if (local()) {
        const QJsonObject login = server->lastLogin();
        EXPECT_EQ(login.value("user").toString(), user);
        EXPECT_TRUE(login.value("password_sent").toBool());
        EXPECT_FALSE(login.value("integrated").toBool());
        EXPECT_EQ(login.value("tds_version").toString(), "7.4");
        EXPECT_EQ(
            server->batches(),
            (QStringList{"use [dbVantorel]", "set textsize 2147483647 set quoted_identifier on"}));
    }
}

// The client library converts a batch for the wire and stops at a byte it cannot convert, sending
// what came before: text that is not well-formed UTF-8 (a stray Windows-1252 byte, an encoded
// surrogate, a cut sequence) is never handed to it, and the session stays usable.
TEST_P(ConnectionTest, TextThatIsNotUtf8IsNeverHandedToTheLibrary) {
    connect();
    const qsizetype before = local() ? server->batches().size() : 0;
    const struct {
        QByteArray text;
        int badAt;
    } cases[] = {
        {"select 'changed' -- revis\xE3o 2\r\nwhere 1 = 0", 25},
        {"select '\xED\xA0\xBD'", 8},
        {"select 1 -- \xF0\x9F", 12},
    };
    for (const auto& c : cases) {
        const QString message = databaseErrorOf([&] { conn.execute(c.text); });
        EXPECT_EQ(message,
                  QStringLiteral("Batch not sent: its text is not well-formed UTF-8 at byte %1.")
                      .arg(c.badAt));
    }
    if (local()) {
        EXPECT_EQ(server->batches().size(), before) << "nothing reached the server";
    }
    conn.execute("select 1");
}

TEST_P(ConnectionTest, RefusedLoginFailsWithTheServersText) {
    configure(conn);
    conn.Password = "not-" + password;
    const QString message = databaseErrorOf([&] { conn.connect(); });
    EXPECT_TRUE(message.contains("Login failed for user '" + user + "'.")) << message.toStdString();
    EXPECT_FALSE(message.contains(conn.Password));
    EXPECT_FALSE(conn.connected());
    if (local()) {
        EXPECT_TRUE(message.contains("\r\n")) << "client and server lines joined by CR LF";
        EXPECT_TRUE(server->batches().isEmpty());
    }
}

TEST_P(ConnectionTest, ServerNotListeningFailsWithTheClientLibrarysText) {
    configure(conn);
    conn.HostName = "127.0.0.1";
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = closedPort();
    const QString message = databaseErrorOf([&] { conn.connect(); });
    EXPECT_TRUE(message.startsWith("DBError : [20009] : Unable to connect"))
        << message.toStdString();
    EXPECT_TRUE(message.contains("OSError : [0111] : "))
        << "connection refused: " << message.toStdString();
    EXPECT_FALSE(conn.connected());
}

class MissingDatabaseTest : public ConnectionTest {
protected:
    TdsTestServer::Options options() const override {
        TdsTestServer::Options o;
        o.databases = {"master"};
        return o;
    }
};
QM_SESSION_TARGETS(MissingDatabaseTest);

TEST_P(MissingDatabaseTest, MissingDatabaseFailsTheConnect) {
    QM_REQUIRE_LOCAL_SERVER();
    configure(conn);
    const QString message = databaseErrorOf([&] { conn.connect(); });
    EXPECT_TRUE(
        message.endsWith("Database 'dbVantorel' does not exist. Make sure that the name is "
                         "entered correctly."))
        << message.toStdString();
    EXPECT_FALSE(conn.connected());
    EXPECT_EQ(server->batches(), QStringList{"use [dbVantorel]"}) << "no set-up after the failure";
}

TEST_P(ConnectionTest, StatementsAfterAFailedBatchStillRun) {
    connect();
    EXPECT_NO_THROW(conn.execute("PRINT 'before'"));
    EXPECT_FALSE(databaseErrorOf([&] { conn.execute("RAISERROR('first', 16, 1)"); }).isEmpty());
    EXPECT_NO_THROW(conn.execute("PRINT 'after'"));
}

// Which server messages fail a batch, and how several are joined.
struct SeverityCase {
    const char* batch;
    const char* expected;  // the error message; empty when the batch succeeds
};

TEST_P(ConnectionTest, SeverityRules) {
    const QString general =
        "DBError : [20018] : General SQL Server error: Check messages from the SQL Server\r\n";
    const SeverityCase cases[] = {
        {"PRINT 'only a notice'", ""},
        {"USE dbVantorel", ""},
        {"USE master", ""},
        {"PRINT 'p' RAISERROR('a', 5, 1) PRINT 'q' RAISERROR('b', 9, 1)", "a\r\nb"},
        {"RAISERROR('one', 11, 1) PRINT 'p' RAISERROR('two', 16, 1)",
         "DBError : [20018] : General SQL Server error: Check messages from the SQL Server\r\n"
         "DBError : [20018] : General SQL Server error: Check messages from the SQL Server\r\n"
         "one\r\ntwo"},
    };
    connect();
    for (const SeverityCase& c : cases) {
        SCOPED_TRACE(c.batch);
        try {
            conn.execute(c.batch);
            EXPECT_STREQ(c.expected, "");
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.expected));
        }
    }
    // Severity 1 and 10 reach the client as notices (the server sends 10 as 0); 2 to 9 are
    // warnings that fail the batch with their text alone; 11 and up are errors.
    for (int severity = 1; severity <= 18; ++severity) {
        SCOPED_TRACE(severity);
        const QString text = QStringLiteral("severity %1").arg(severity);
        const QByteArray batch =
            QStringLiteral("RAISERROR('%1', %2, 1)").arg(text).arg(severity).toUtf8();
        if (severity == 1 || severity == 10) {
            EXPECT_NO_THROW(conn.execute(batch));
        } else {
            EXPECT_EQ(databaseErrorOf([&] { conn.execute(batch); }),
                      severity < 10 ? text : general + text);
        }
    }
}

TEST_P(ConnectionTest, RecordsOfTwoConnectionsStayApart) {
    connect();
    Connection other;
    configure(other);
    other.connect();
    EXPECT_EQ(databaseErrorOf([&] { conn.execute("RAISERROR('mine', 5, 1)"); }), "mine");
    EXPECT_NO_THROW(other.execute("PRINT 'theirs'"));
    EXPECT_EQ(databaseErrorOf([&] { other.execute("RAISERROR('theirs', 5, 1)"); }), "theirs");
}

TEST_P(ConnectionTest, PatchLockIsHeldByOneSessionAtATime) {
    connect();
    Connection other;
    configure(other);
    other.connect();
    PatchLock mine(conn);
    PatchLock theirs(other);
    conn.execute("USE master");  // the lock is dbVantorel's, whichever database is current
    ASSERT_TRUE(mine.acquire());
    EXPECT_TRUE(mine.held());
    EXPECT_FALSE(theirs.acquire()) << "not granted while the first session holds it";
    EXPECT_FALSE(theirs.held());
    EXPECT_NO_THROW(theirs.release()) << "nothing to give back";
    mine.release();
    EXPECT_FALSE(mine.held());
    ASSERT_TRUE(theirs.acquire()) << "granted once released";
    EXPECT_FALSE(mine.acquire());
    other.disconnect();
    // The server drops a session's locks when it notices the closed connection.
    bool granted = false;
    for (int i = 0; i < 500 && !granted; ++i) {
        granted = mine.acquire();
        QThread::msleep(granted ? 0 : 20);
    }
    EXPECT_TRUE(granted) << "the lock ends with the session that held it";
    mine.release();
    if (local()) {
        const QStringList batches = server->batches();
        EXPECT_TRUE(batches.contains(PatchLock::acquireStatement()));
        EXPECT_TRUE(batches.contains(PatchLock::releaseStatement()));
    }
}

// What a script may leave on the session, and what the one restoring round trip reports and
// undoes; a second restore always finds a clean session.
TEST_P(ConnectionTest, SessionIsRestoredAfterAScript) {
    connect();
    conn.execute("create table #open_tran (n int null)");
    const struct {
        const char* batch;
        int open;
        bool implicit;
        const char* database;
    } cases[] = {
        {"insert into #open_tran (n) values (1)", 0, false, "dbVantorel"},
        {"begin tran insert into #open_tran (n) values (2)", 1, false, "dbVantorel"},
        {"begin tran begin transaction insert into #open_tran (n) values (3)", 2, false,
         "dbVantorel"},
        {"begin tran insert into #open_tran (n) values (4) commit", 0, false, "dbVantorel"},
        {"begin tran begin tran insert into #open_tran (n) values (5) commit", 1, false,
         "dbVantorel"},
        {"set implicit_transactions on", 0, true, "dbVantorel"},
        {"set implicit_transactions on insert into #open_tran (n) values (6)", 1, true,
         "dbVantorel"},
        {"use master", 0, false, "master"},
        {"use master begin tran insert into #open_tran (n) values (7)", 1, false, "master"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        conn.execute(c.batch);
        const ScriptLeftovers left = restoreSession(conn);
        EXPECT_EQ(left.openTransactions, c.open);
        EXPECT_EQ(left.implicitTransactions, c.implicit);
        EXPECT_EQ(left.database, c.database);
        const ScriptLeftovers again = restoreSession(conn);
        EXPECT_EQ(again.openTransactions, 0) << "nothing stays open";
        EXPECT_FALSE(again.implicitTransactions);
        EXPECT_EQ(again.database, "dbVantorel");
    }
    // Under IMPLICIT_TRANSACTIONS OFF again, an insert commits on its own.
    conn.execute("insert into #open_tran (n) values (8)");
    EXPECT_EQ(restoreSession(conn).openTransactions, 0);
    Query q(conn);
    q.addSQL("select n from #open_tran order by n");
    q.Open();
    QList<int> kept;
    for (int row = 0; row < q.RecordCount(); ++row) {
        kept << q.field(row, "n").toInt();
    }
    EXPECT_EQ(kept, (QList<int>{1, 4, 8})) << "rows of rolled-back transactions are gone";
}

TEST_P(ConnectionTest, LogoutRollsBackAnOpenTransaction) {
    QM_REQUIRE_LOCAL_SERVER();
    connect();
    conn.execute("BEGIN TRANSACTION");
    conn.disconnect();
    EXPECT_FALSE(conn.connected());
    const QStringList batches = server->batches();
    ASSERT_GE(batches.size(), 2);
    EXPECT_EQ(batches.mid(batches.size() - 2),
              (QStringList{"BEGIN TRANSACTION", "if @@trancount > 0 rollback"}));
    // The server notices the closed socket a moment later.
    for (int i = 0; i < 250 && eventsOf(*server, "disconnect").isEmpty(); ++i) {
        QThread::msleep(20);
    }
    EXPECT_EQ(eventsOf(*server, "disconnect"), QStringList{"1"});
    EXPECT_NO_THROW(conn.disconnect()) << "a closed connection has nothing to close";
}

TEST_P(ConnectionTest, DroppedConnectionGivesADatabaseErrorAndCloses) {
    QM_REQUIRE_LOCAL_SERVER();
    // SHUTDOWN completes its own batch before the server goes; severity 20 ends the batch.
    const struct {
        const char* batch;
        bool batchFails;
    } cases[] = {{"RAISERROR('fatal', 20, 1) WITH LOG", true}, {"SHUTDOWN", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        if (!server) {
            server = std::make_unique<TdsTestServer>();
            port = server->port();
        }
        connect();
        if (c.batchFails) {
            EXPECT_TRUE(databaseErrorOf([&] { conn.execute(c.batch); }).contains("fatal"));
        } else {
            EXPECT_NO_THROW(conn.execute(c.batch));
        }
        // Refused by the library when the server's close came first; of an unknown end when it
        // came while the statement waited for its reply.
        try {
            conn.execute("PRINT 'still there?'");
            ADD_FAILURE() << "the next statement went through";
        } catch (const UnsettledBatchError& e) {
            EXPECT_EQ(e.kind(), QStringLiteral("EZSQLException"));
            EXPECT_TRUE(e.message().startsWith("The connection to the server was lost"))
                << e.message().toStdString();
        } catch (const DatabaseError& e) {
            EXPECT_TRUE(e.message().startsWith("DBError : [")) << e.message().toStdString();
        }
        EXPECT_NO_THROW(conn.disconnect()) << "a dead session is closed without the rollback";
        EXPECT_FALSE(conn.connected());
        EXPECT_FALSE(server->batches().contains("if @@trancount > 0 rollback"));
        server.reset();
    }
}

TEST_P(ConnectionTest, TextReachesTheServerUnchanged) {
    connect();
    const QByteArray unicode = "PRINT N'€ 漢字 ção'";
    const QByteArray continuation = "PRINT 'a\\\r\nb'";
    conn.execute(unicode);
    conn.execute(continuation);
    Query q(conn);
    q.addSQL(QString::fromUtf8("SELECT N'€ 漢字 ção' AS t"));
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.field(0, "t").toString(), QString::fromUtf8("€ 漢字 ção"));
    if (local()) {
        const QStringList batches = server->batches();
        EXPECT_TRUE(batches.contains(QString::fromUtf8(unicode)));
        EXPECT_TRUE(batches.contains("PRINT 'a\\\\\r\nb'")) << "the backslash before CR doubled";
    }
}

TEST_P(ConnectionTest, IdleHookRunsWhileTheServerWorks) {
    connect();
    int idle = 0;
    conn.setIdleHook([&] { ++idle; });
    conn.execute("WAITFOR DELAY '00:00:00.400'");
    EXPECT_GT(idle, 0);
}

TEST_P(ConnectionTest, NotConnectedRefusesBatches) {
    EXPECT_FALSE(databaseErrorOf([&] { conn.execute("PRINT 'x'"); }).isEmpty());
}

// The tracking tables through the bootstrap runner and the query.
class TrackingTest : public ConnectionTest {
protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        if (IsSkipped() || !local()) {
            return;
        }
        connect();
        ScriptRunner runner(&conn);
        runner.setScript(TrackingStore::bootstrapScript());
        runner.run();
    }
};
QM_SESSION_TARGETS(TrackingTest);

TEST_P(TrackingTest, BootstrapCreatesTheTablesAndTheJournalOnceInTwoBatches) {
    QM_REQUIRE_LOCAL_SERVER();
    const QStringList batches = server->batches();
    ASSERT_EQ(batches.size(), 4);
    EXPECT_EQ(batches[2], "USE [dbVantorel]\r\n");
    EXPECT_TRUE(
        batches[3].startsWith("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES "
                              "WHERE TABLE_NAME = N'tQuillmark')\r\nBEGIN\r\n"));
    EXPECT_TRUE(batches[3].contains("FOR [datahora]\r\n\r\nEND\r\n\r\nIF NOT EXISTS"));
    EXPECT_TRUE(batches[3].contains("FOR [datahora]\r\nEND\r\nIF COL_LENGTH"));
    EXPECT_TRUE(batches[3].endsWith("ADD [notstarted] [bit] NULL\r\n"));
    for (const char* table : {"tQuillmark", "tPatchVer", "tPatchJournal"}) {
        Query q(conn);
        q.addSQL(QStringLiteral("select * from %1").arg(table));
        EXPECT_NO_THROW(q.Open()) << table;
    }
    ScriptRunner again(&conn);
    again.setScript(TrackingStore::bootstrapScript());
    EXPECT_NO_THROW(again.run());
}

struct VersionCase {
    const char* name;
    QStringList inserts;
    int32_t expected;
};

TEST_P(TrackingTest, RecordedVersionIsTheNewestRowsPatchver) {
    QM_REQUIRE_LOCAL_SERVER();
    const VersionCase cases[] = {
        {"no row", {}, 0},
        {"newest wins",
         {"(5, '2021-03-01 10:00:00')", "(7, '2022-03-01 10:00:00')", "(6, '2021-09-01')"},
         7},
        {"newest null", {"(9, '2020-01-01')", "(NULL, '2023-01-01')"}, 0},
    };
    Query qry1(conn);
    TrackingStore store(qry1);
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        qry1.clearSQL();
        qry1.addSQL("delete from tPatchVer");
        qry1.ExecSQL();
        for (const QString& values : c.inserts) {
            qry1.clearSQL();
            qry1.addSQL("insert into tPatchVer (patchver, datahora) values " + values);
            qry1.ExecSQL();
        }
        EXPECT_EQ(store.readRecordedVersion(), c.expected);
        EXPECT_FALSE(qry1.isOpen());
    }
}

TEST_P(TrackingTest, QueryReadsValuesByColumnType) {
    QM_REQUIRE_LOCAL_SERVER();
    Query q(conn);
    q.addSQL(
        "insert into tQuillmark (patchfile, md5, datahora) "
        "values (N'O''Brien €.sql', NULL, '2024-02-29 23:59:58')");
    q.ExecSQL();
    q.clearSQL();
    q.addSQL("select * from tQuillmark");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.columnNames(), (QStringList{"id", "patchfile", "md5", "datahora"}));
    EXPECT_EQ(q.field(0, "ID").typeId(), QMetaType::Int);
    EXPECT_EQ(q.field(0, "id").toInt(), 1);
    EXPECT_EQ(q.field(0, "patchfile").toString(), QString::fromUtf8("O'Brien €.sql"));
    EXPECT_FALSE(q.field(0, "md5").isValid()) << "a null reads as an invalid value";
    EXPECT_EQ(q.field(0, "datahora").toDateTime(),
              QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58)));
    EXPECT_THROW(q.field(0, "nope"), Error);
    EXPECT_THROW(q.field(1, "id"), Error);
    q.Close();
    EXPECT_TRUE(q.IsEmpty());
}

// A server that offers or forces TLS, its certificate checked against the test authority: every
// path of a batch (plain, watched, cancelled, with the idle hook) works through TLS, whose
// records hide the TDS packet headers the reply peek looks at.
TEST(EncryptedConnection, LogsInAndRunsBatchesThroughTls) {
    struct {
        const char* name;
        TdsTestServer::Encryption setting;
        Encryption client;
        bool sessionEncrypted;  // false: only the login went through TLS
    } const cases[] = {
        {"server forces, client mandatory", TdsTestServer::Encryption::Required,
         Encryption::Mandatory, true},
        {"server offers, client mandatory", TdsTestServer::Encryption::Off, Encryption::Mandatory,
         true},
        {"server offers, client optional", TdsTestServer::Encryption::Off, Encryption::Optional,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = c.setting;
        TdsTestServer server(options);
        Connection conn;
        conn.Security.encryption = c.client;
        conn.Security.caFile = server.caFile();
        conn.HostName = server.host();
        conn.Port = server.port();
        conn.User = server.options().user;
        conn.Password = server.options().password;
        conn.Properties.clear();
        conn.BatchTimeout = std::chrono::seconds(1);
        ASSERT_NO_THROW(conn.connect());

        const QJsonObject login = server.lastLogin();
        EXPECT_TRUE(login.value("accepted").toBool());
        EXPECT_TRUE(login.value("login_encrypted").toBool());
        EXPECT_EQ(login.value("session_encrypted").toBool(), c.sessionEncrypted);

        int idle = 0;
        conn.setIdleHook([&] { ++idle; });
        Query q(conn);
        q.addSQL(QStringLiteral("SELECT N'caf\u00e9' AS t, 42 AS n"));
        q.Open();
        ASSERT_EQ(q.RecordCount(), 1);
        EXPECT_EQ(q.field(0, "t").toString(), QStringLiteral("caf\u00e9"));
        EXPECT_EQ(q.field(0, "n").toInt(), 42);
        conn.executeScriptBatch("WAITFOR DELAY '00:00:00.300' PRINT 'waited'");
        EXPECT_GT(idle, 0);
        // A time-out cuts the batch at the server and says so, encrypted or not.
        QString cancelled;
        try {
            conn.executeScriptBatch("WAITFOR DELAY '00:00:05'");
        } catch (const UnsettledBatchError& e) {
            cancelled = QStringLiteral("unsettled: ") + e.message();
        } catch (const DatabaseError& e) {
            cancelled = e.message();
        }
        EXPECT_EQ(cancelled.toStdString(),
                  "The batch ran longer than the batch time-out of 1 seconds and was cancelled");
        EXPECT_NO_THROW(conn.execute("PRINT 'after the cancel'"));
        EXPECT_NO_THROW(conn.disconnect());

        EXPECT_EQ(eventsOf(server, "attention").size(), 1);
        EXPECT_TRUE(server.batches().contains("PRINT 'after the cancel'"));
    }
}

// A library whose reads the program cannot see (here: the whole login read as the program's own,
// which no read scope sees, as with a libsybdb that reads past the exported recv and
// gnutls_record_recv) is refused after the login and before any batch where the session must be
// encrypted, naming the library, not the server; the same server is then logged in to as always.
// A plain session is let through: a stop on it keeps the script's row open.
TEST(EncryptedConnection, ALoginThroughALibraryThatReadsPastTheTapIsRefusedNamingTheLibrary) {
    if (!platform::libraryReadsSeen()) {
        GTEST_SKIP() << "this platform does not see the library's socket reads";
    }
    struct {
        const char* name;
        TdsTestServer::Encryption setting;
        Encryption client;
        bool refused;
    } const cases[] = {
        {"encrypted session", TdsTestServer::Encryption::Required, Encryption::Mandatory, true},
        {"plain session", TdsTestServer::Encryption::NotSupported, Encryption::Optional, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = c.setting;
        TdsTestServer server(options);
        Connection conn;
        conn.Security.encryption = c.client;
        if (c.setting != TdsTestServer::Encryption::NotSupported) {
            conn.Security.caFile = server.caFile();
        }
        conn.HostName = server.host();
        conn.Port = server.port();
        conn.User = server.options().user;
        conn.Password = server.options().password;
        conn.Properties.clear();
        QString message;
        {
            const platform::OwnReadScope unseen;
            if (!c.refused) {
                EXPECT_NO_THROW(conn.connect());
            } else {
                message = databaseErrorOf([&] { conn.connect(); });
            }
        }
        if (!c.refused) {
            EXPECT_TRUE(conn.connected());
            EXPECT_NO_THROW(conn.execute("PRINT 'seen'"));
            EXPECT_NO_THROW(conn.disconnect());
            continue;
        }
        EXPECT_TRUE(message.startsWith(QStringLiteral("The client library ")))
            << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral(
            "did the login without this program seeing its socket reads, so it could not follow "
            "the session's replies: the session was closed before its first batch")))
            << message.toStdString();
        EXPECT_FALSE(message.contains(QStringLiteral("server"))) << message.toStdString();
        EXPECT_FALSE(conn.connected());
        EXPECT_TRUE(server.lastLogin().value("accepted").toBool());
        EXPECT_TRUE(server.batches().isEmpty()) << "a batch was sent after the refusal";

        ASSERT_NO_THROW(conn.connect());
        EXPECT_NO_THROW(conn.execute("PRINT 'seen'"));
        EXPECT_NO_THROW(conn.disconnect());
    }
}

}  // namespace

// Pure rules of the connection, no server needed.
TEST(ConnectionRules, ServerName) {
    struct {
        const char* host;
        int32_t port;
        const char* expected;
    } const cases[] = {
        {"10.0.0.5", 1433, "10.0.0.5:1433"},
        {"srv\\inst", 1433, "srv\\inst"},
        {"srv", 0, "srv"},
        {"srv", -1, "srv:-1"},
        {"   ", 1433, "   :1433"},
        {"srv\\inst", 0, "srv\\inst"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Connection::serverName(c.host, c.port), QString(c.expected)) << c.host;
    }
}

TEST(ConnectionRules, ProtocolLevelFromTheProtocolName) {
    struct {
        const char* protocol;
        int level;
    } const cases[] = {
        {"FreeTDS_MsSQL>=2005", 3}, {"FreeTDS_MsSQL 7.0", 4},  {"FreeTDS_MsSQL 2000", 4},
        {"FreeTDS_MsSQL 2005+", 6}, {"FreeTDS_Sybase-10+", 2}, {"", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Connection::protocolLevel(c.protocol), c.level) << c.protocol;
    }
}

TEST(ConnectionRules, TrustedProperty) {
    struct {
        QStringList properties;
        bool trusted;
    } const cases[] = {
        {{"Trusted=yes"}, true},     {{"trusted=YES"}, true},
        {{"TRUSTED=true"}, true},    {{"Other=1", "Trusted=yes"}, true},
        {{"Trusted=no"}, false},     {{"Trusted="}, false},
        {{"NotTrusted=yes"}, false}, {{}, false},
        {{"Trusted"}, false},
    };
    for (const auto& c : cases) {
        Connection conn;
        conn.Properties = c.properties;
        EXPECT_EQ(conn.trusted(), c.trusted) << c.properties.join(';').toStdString();
    }
}

}  // namespace qm::test
