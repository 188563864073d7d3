// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). The login: the password, the client library and its
// environment, Windows authentication.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <optional>
#include <utility>
#include <vector>

#include "CliProcessFixture.h"
#include "ClosedPort.h"
#include "KerberosRealm.h"
#include "QtPrinters.h"

namespace qm {
namespace {

using namespace cli_process;

// While the program holds the password: the variable's value is gone from what the process
// shows of its environment, and no core file can be written. Sampled once the server saw the
// connection, so the password was read by then; the server's delay keeps the login open.
TEST_F(CliProcessTest, PasswordLeavesTheEnvironmentAndNoCoreFileCanHoldIt) {
    if (program().underWine()) {
        GTEST_SKIP() << "Linux's /proc and core files";
    }
    TdsTestServer::Options options;
    options.replyDelayMs = 1500;
    const TdsTestServer slow(options);
    QByteArray environment;
    QByteArray limits;
    const Result result =
        run(QStringList{QStringLiteral("status")} + connection(slow), slow.options().password,
            [&](const QByteArray&, QProcess& process) {
                if (!environment.isEmpty() || slow.records(QStringLiteral("prelogin")).empty()) {
                    return;
                }
                const QString proc = QStringLiteral("/proc/%1/").arg(process.processId());
                limits = readFile(proc + QStringLiteral("limits"));
                environment = readFile(proc + QStringLiteral("environ"));
            });
    EXPECT_EQ(result.exitCode, 0) << "the password was read and used: " << result.describe();
    ASSERT_FALSE(environment.isEmpty()) << "the process was not sampled";
    EXPECT_FALSE(environment.contains(slow.options().password.toUtf8()));
    EXPECT_TRUE(QString::fromLatin1(limits).contains(
        QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+0\\s"))))
        << limits.toStdString();
}

// The client library's environment variables: each one set is cleared before the library is
// loaded and named in the log as ignored; the login goes where the command line says, inside
// TLS, and nothing is dumped.
TEST_F(CliProcessTest, ClientLibraryEnvironmentIsIgnored) {
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Off;
    const TdsTestServer target(options);
    const TdsTestServer decoy;  // plain, on another port
    TempFolder scratch;
    const QString dump = scratch.path(QStringLiteral("dump.log"));
    const QString conf = scratch.path(QStringLiteral("freetds.conf"));
    const QString section = QStringLiteral(
                                "[%1:%2]\n\thost = 127.0.0.1\n\tport = %3\n\t"
                                "encryption = off\n\ttds version = 7.0\n")
                                .arg(target.host())
                                .arg(target.port())
                                .arg(decoy.port());
    scratch.write(QStringLiteral("freetds.conf"), section.toUtf8());
    scratch.write(QStringLiteral("etc/freetds.conf"), section.toUtf8());
    const QString decoyPort = QString::number(decoy.port());
    struct Case {
        const char* name;
        QString value;
    };
    const Case cases[] = {
        {"TDSVER", QStringLiteral("7.0")},
        {"TDSHOST", QStringLiteral("127.0.0.2")},
        {"TDSPORT", decoyPort},
        {"TDSQUERY", QStringLiteral("127.0.0.1:") + decoyPort},
        {"DSQUERY", QStringLiteral("127.0.0.1:") + decoyPort},
        {"FREETDSCONF", conf},
        {"FREETDS", scratch.path()},
        {"SYBASE", scratch.path()},
        {"TDSDUMP", dump},
        {"TDSDUMPCONFIG", dump},
        {"SSLKEYLOGFILE", dump},
        {"GNUTLS_KEYLOGFILE", dump},
        {"GNUTLS_DEBUG_LEVEL", QStringLiteral("9")},
        {"GNUTLS_SYSTEM_PRIORITY_FILE", conf},
    };
    size_t logins = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env;
        env.insert(QString::fromLatin1(c.name), c.value);
        const Result result = run(QStringList{QStringLiteral("status")} + defaultConnection(target),
                                  password(), {}, {}, env);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_TRUE(messages(Result::lines(result.out + result.err))
                        .contains(QStringLiteral("Atenção, a variável de ambiente %1 foi "
                                                 "ignorada: a biblioteca cliente usa apenas as "
                                                 "configurações do programa !")
                                      .arg(QString::fromLatin1(c.name))))
            << result.describe();
        const std::vector<QJsonObject> seen = target.records(QStringLiteral("login"));
        ASSERT_EQ(seen.size(), ++logins) << result.describe();
        EXPECT_EQ(seen.back().value("tds_version").toString(), QStringLiteral("7.4"));
        EXPECT_TRUE(seen.back().value("session_encrypted").toBool());
        EXPECT_TRUE(decoy.records().empty()) << "a connection went to another port";
        EXPECT_FALSE(QFileInfo::exists(dump)) << "the library dumped the session";
        // Under wine the launcher's own GnuTLS (wine's, not the program's) reads them first.
        if (!program().underWine()) {
            EXPECT_FALSE(result.err.contains("gnutls")) << result.describe();
        }
    }
}

// A server text the library's settings reader would read otherwise than written (a line longer
// than it reads, a tab) is refused before anything reaches the network.
TEST_F(CliProcessTest, ServerTextTheLibraryCannotReadExactlyIsRefused) {
    const QString host = server.host();
    const QString port = QString::number(server.port());
    struct Case {
        const char* name;
        QString server;
        const char* says;
    };
    const Case cases[] = {
        {"long instance name", host + QStringLiteral("\\") + QString(250, u'I'), "too long"},
        {"long host name", QString(250, u'h') + QStringLiteral(".test"), "too long"},
        {"tab", host + QStringLiteral("\t"), "cannot take"},
        {"tab inside", QStringLiteral("127.0.0.1\tx"), "cannot take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run({QStringLiteral("status"), QStringLiteral("--server"), c.server,
                                   QStringLiteral("--port"), port, QStringLiteral("--user"),
                                   server.options().user, QStringLiteral("--dir"), dir.path(),
                                   QStringLiteral("--encrypt"), QStringLiteral("optional")},
                                  password());
        EXPECT_EQ(result.exitCode, 3) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.out + result.err).contains(QString::fromUtf8(c.says)))
            << result.describe();
        EXPECT_TRUE(server.records().empty()) << "something reached the server";
    }
}

// The release folder never says where code comes from: a client library file planted there is
// not loaded, the system's is.
TEST_F(CliProcessTest, ClientLibraryPlantedInTheReleaseFolderIsNotLoaded) {
    if (program().underWine()) {
        GTEST_SKIP() << "the planted file is a library of this system";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\n"}});
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_PLANTED_LIBRARY),
                            dir.path(QStringLiteral("libsybdb.so.5"))));
    TempFolder scratch;
    const QString marker = scratch.path(QStringLiteral("loaded"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("QUILLMARK_PLANT_MARKER"), marker);
    const Result result =
        run(QStringList{QStringLiteral("status")} + connection(server), password(), {}, {}, env);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the planted library was loaded";
    EXPECT_TRUE(loggedIn());
}

// The loader's variables do not choose the client library either: it is opened by its full
// path, so a copy planted in a folder LD_LIBRARY_PATH names is not loaded. The path taken is
// logged once; each of these variables set makes one warning that names them.
TEST_F(CliProcessTest, ClientLibraryIsNotTakenFromTheLoadersVariables) {
    if (program().underWine()) {
        GTEST_SKIP() << "the loader's variables of this system";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\n"}});
    TempFolder planted;
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_PLANTED_LIBRARY),
                            planted.path(QStringLiteral("libsybdb.so.5"))));
    const QString preload = QStringLiteral(QUILLMARK_PLANTED_LIBRARY);
    const QString warningEnd = QStringLiteral(
        " a biblioteca cliente não é procurada por ela, mas outras bibliotecas do programa podem "
        "vir de onde ela indica; tire-a do ambiente que executa o programa !");
    const struct {
        const char* name;
        QString libraryPath;
        QString preload;
        QString warning;  // empty: none
    } cases[] = {
        {"none", QString(), QString(), QString()},
        {"LD_LIBRARY_PATH", planted.path(), QString(),
         "Atenção, a variável de ambiente LD_LIBRARY_PATH está definida:" + warningEnd},
        {"LD_PRELOAD", QString(), preload,
         "Atenção, a variável de ambiente LD_PRELOAD está definida:" + warningEnd},
        {"both", planted.path(), preload,
         QStringLiteral("Atenção, as variáveis de ambiente LD_LIBRARY_PATH e LD_PRELOAD estão "
                        "definidas: a biblioteca cliente não é procurada por elas, mas outras "
                        "bibliotecas do programa podem vir de onde elas indicam; tire-as do "
                        "ambiente que executa o programa !")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder scratch;
        const QString marker = scratch.path(QStringLiteral("loaded"));
        QProcessEnvironment env;
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), c.libraryPath);
        env.insert(QStringLiteral("LD_PRELOAD"), c.preload);
        // Only the planted copy under the client library's name leaves the marker.
        env.insert(QStringLiteral("QUILLMARK_PLANT_MARKER"),
                   c.preload.isEmpty() ? marker : QString());
        const Result result = run(QStringList{QStringLiteral("status")} + connection(server),
                                  password(), {}, {}, env);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_FALSE(QFileInfo::exists(marker)) << "the planted library was loaded";
        const QStringList logged = messages(Result::lines(result.err));
        const QStringList library = logged.filter(QStringLiteral("Biblioteca cliente: "));
        ASSERT_EQ(library.size(), 1) << result.describe();
        const QString path = library.first().section(u' ', 2, 2);
        EXPECT_TRUE(path.startsWith(u'/') && path.endsWith(QStringLiteral("/libsybdb.so.5")))
            << path.toStdString();
        EXPECT_FALSE(path.startsWith(planted.path())) << path.toStdString();
        EXPECT_EQ(logged.filter(QStringLiteral("LD_")),
                  c.warning.isEmpty() ? QStringList() : QStringList{c.warning})
            << result.describe();
        EXPECT_TRUE(loggedIn());
    }
}

// The password comes from the environment only: not in the arguments the process runs with, in
// nothing it prints or saves, and a --password argument is refused without echoing it.
TEST_F(CliProcessTest, PasswordStaysOutOfArgumentsOutputAndLogs) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:01'\r\n"},
                                 {QStringLiteral("s2.sql"), "this is no statement\r\n"}});
    const QByteArray secret = password().toUtf8();
    QByteArray commandLine;
    const Result good = run(patchArgs(), password(), [&](const QByteArray&, QProcess& process) {
        if (commandLine.isEmpty()) {
            commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
        }
    });
    EXPECT_EQ(good.exitCode, 1) << good.describe();
    ASSERT_FALSE(commandLine.isEmpty());
    EXPECT_TRUE(commandLine.contains("patch"));
    EXPECT_FALSE(commandLine.contains(secret));

    const Result wrong = run(patchArgs(), QStringLiteral("X") + password());
    EXPECT_EQ(wrong.exitCode, 3) << wrong.describe();
    const Result refused =
        run(patchArgs({QStringLiteral("--yes"), QStringLiteral("--password"), password()}),
            std::nullopt);
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_TRUE(refused.err.contains("--password is not accepted")) << refused.describe();
    const Result refusedInline =
        run(patchArgs({QStringLiteral("--password=") + password(), QStringLiteral("--yes")}), {});
    EXPECT_EQ(refusedInline.exitCode, 2) << refusedInline.describe();
    const Result noPassword = run(patchArgs(), std::nullopt);
    EXPECT_EQ(noPassword.exitCode, 2) << noPassword.describe();
    EXPECT_TRUE(noPassword.err.contains("QUILLMARK_PASSWORD")) << noPassword.describe();

    for (const Result* r : {&good, &wrong, &refused, &refusedInline, &noPassword}) {
        EXPECT_FALSE(r->out.contains(secret)) << r->describe();
        EXPECT_FALSE(r->err.contains(secret)) << r->describe();
    }
    ASSERT_FALSE(logFiles().isEmpty());
    for (const QString& name : logFiles()) {
        EXPECT_FALSE(readFile(dir.path(QStringLiteral("logs/") + name)).contains(secret))
            << name.toStdString();
    }
}

// Windows authentication with a ticket from the test's own KDC, verified by the server with its
// keytab: patch, status and resolve each log in as the account the server verified, whatever
// the environment's account is. Without a ticket the login is refused saying what it needs.
TEST_F(CliProcessTest, WindowsAuthenticationLogsEveryCommandInAsTheVerifiedAccount) {
    test::KerberosRealm realm;
    TdsTestServer::Options options = keptState(dir);
    options.kerberosKeytab = realm.serverKeytab();
    options.environment = realm.environment();
    TdsTestServer db(options);
    const QString principal = QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(db.port());
    realm.addService(principal, realm.serverKeytab());
    realm.addUser(QStringLiteral("alice"));
    QProcessEnvironment env = realm.environment();
    env.insert(operatorAccount());
    const QStringList windows{QStringLiteral("--server"),
                              db.host(),
                              QStringLiteral("--port"),
                              QString::number(db.port()),
                              QStringLiteral("--windows-auth"),
                              QStringLiteral("--dir"),
                              dir.path(),
                              QStringLiteral("--encrypt"),
                              QStringLiteral("optional")};
    const auto command = [&](const QString& name, const QStringList& extra = {}) {
        return run(QStringList{name} + windows + extra, std::nullopt, {}, {}, env);
    };

    const Result refused = command(QStringLiteral("status"));
    EXPECT_EQ(refused.exitCode, 3) << refused.describe();
    EXPECT_TRUE(refused.err.contains(
        ("login failed: Windows Autentication needs a Kerberos ticket for the server's "
         "principal " +
         principal + ": ")
            .toUtf8()))
        << refused.describe();
    EXPECT_TRUE(db.records(QStringLiteral("login")).empty()) << "no ticket, no login record";

    realm.kinit(QStringLiteral("alice"));
    if (program().underWine()) {
        // With a ticket to use, wine's Kerberos provider says what it cannot do.
        QProcessEnvironment diagnostics = env;
        diagnostics.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("fixme+kerberos"));
        const Result probe =
            run(QStringList{QStringLiteral("status")} + windows, std::nullopt, {}, {}, diagnostics);
        if (probe.exitCode == 3 && probe.err.contains("flags 0x100 not supported")) {
            GTEST_SKIP() << "this wine's Kerberos provider cannot allocate the token FreeTDS's "
                            "SSPI asks for (ISC_REQ_ALLOCATE_MEMORY): no integrated login gets out";
        }
    }
    const std::size_t earlier = db.records(QStringLiteral("login")).size();
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tW (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tW (n) values (1)\r\nGO\r\nbegin tran\r\ninsert into tW (n) values "
             "(2)\r\n"}});
    const std::vector<std::pair<Result, int>> runs = {
        {command(QStringLiteral("patch"), {QStringLiteral("--yes")}), 1},
        {command(QStringLiteral("status")), 0},
        {command(QStringLiteral("resolve"),
                 {QStringLiteral("--applied"), QStringLiteral("A\\s2.sql")}),
         0},
    };
    for (const auto& [result, exitCode] : runs) {
        EXPECT_EQ(result.exitCode, exitCode) << result.describe();
        EXPECT_TRUE((result.out + result.err).contains("Usuário no servidor: QUILLMARK\\alice"))
            << result.describe();
    }
    EXPECT_TRUE(
        runs[1].first.outLines().value(1).startsWith(QStringLiteral("interrupted\tA\ts2.sql\t")))
        << runs[1].first.describe();
    const std::vector<QJsonObject> all = db.records(QStringLiteral("login"));
    const std::vector<QJsonObject> logins(all.begin() + static_cast<std::ptrdiff_t>(earlier),
                                          all.end());
    ASSERT_EQ(logins.size(), runs.size());
    for (const QJsonObject& login : logins) {
        EXPECT_TRUE(login.value(QStringLiteral("accepted")).toBool());
        EXPECT_TRUE(login.value(QStringLiteral("verified")).toBool());
        EXPECT_FALSE(login.value(QStringLiteral("password_sent")).toBool());
        EXPECT_EQ(login.value(QStringLiteral("user")).toString(),
                  QStringLiteral("QUILLMARK\\alice"));
    }
    EXPECT_TRUE(openJournalRows(options.stateFile).empty()) << "resolved";
}

// An integrated login that could not connect says so, not that a ticket is missing: with a
// ticket for the server's principal at hand, a refused TCP connection and a host that is not
// found are each named as such, with no Kerberos advice.
TEST_F(CliProcessTest, IntegratedLoginThatCannotConnectNamesTheConnection) {
    test::KerberosRealm realm;
    realm.addUser(QStringLiteral("alice"));
    const int port = test::closedPort();
    realm.addService(QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(port), realm.serverKeytab());
    realm.kinit(QStringLiteral("alice"));
    QProcessEnvironment env = realm.environment();
    env.insert(operatorAccount());
    const struct {
        const char* name;
        QString host;
        QString says;  // the last line of standard error
    } cases[] = {
        {"connection refused", QStringLiteral("127.0.0.1"),
         QStringLiteral("quillmark: login failed: The server 127.0.0.1 refused the TCP "
                        "connection on port %1: check that SQL Server runs there and takes TCP "
                        "connections on that port, and that no firewall rejects them; no "
                        "connection was made, so the Kerberos ticket was not asked for")
             .arg(port)},
        {"host not found", QStringLiteral("db.quillmark.invalid"),
         QStringLiteral("quillmark: login failed: The host db.quillmark.invalid was not found: "
                        "check the server's name (or give its address) and this computer's name "
                        "resolution; no connection was made, so the Kerberos ticket was not "
                        "asked for")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (program().underWine() && c.host != QStringLiteral("127.0.0.1")) {
            continue;  // wine's name resolution is the machine's, not the program's
        }
        const Result result = run(
            {QStringLiteral("status"), QStringLiteral("--server"), c.host, QStringLiteral("--port"),
             QString::number(port), QStringLiteral("--windows-auth"), QStringLiteral("--dir"),
             dir.path(), QStringLiteral("--encrypt"), QStringLiteral("optional")},
            std::nullopt, {}, {}, env);
        EXPECT_EQ(result.exitCode, 3) << result.describe();
        const QStringList err = Result::lines(result.err);
        EXPECT_EQ(err.value(err.size() - 1), c.says) << result.describe();
        EXPECT_FALSE(QString::fromUtf8(result.err).contains(QStringLiteral("Kerberos:")))
            << result.describe();
        EXPECT_FALSE(QString::fromUtf8(result.err).contains(QStringLiteral("kinit")))
            << result.describe();
    }

    // Connected, with a ticket to give, the login goes no further for another reason (the
    // server cannot encrypt): that reason stands, without the ticket advice. Windows' SSPI is
    // not asked for a ticket after the fact, so there the advice stays.
    if (program().underWine()) {
        return;
    }
    TdsTestServer::Options options;
    options.kerberosKeytab = realm.serverKeytab();
    options.environment = realm.environment();
    const TdsTestServer plain(options);
    realm.addService(QStringLiteral("MSSQLSvc/127.0.0.1:%1").arg(plain.port()),
                     realm.serverKeytab());
    const Result result =
        run({QStringLiteral("status"), QStringLiteral("--server"), plain.host(),
             QStringLiteral("--port"), QString::number(plain.port()),
             QStringLiteral("--windows-auth"), QStringLiteral("--dir"), dir.path()},
            std::nullopt, {}, {}, env);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_FALSE(QString::fromUtf8(result.err).contains(QStringLiteral("Kerberos ticket")))
        << result.describe();
    const QStringList err = Result::lines(result.err);
    EXPECT_TRUE(err.value(err.size() - 1)
                    .startsWith(QStringLiteral("quillmark: login failed: DBError : [20002] : ")))
        << result.describe();
    EXPECT_TRUE(plain.records(QStringLiteral("login")).empty());
}

}  // namespace
}  // namespace qm
