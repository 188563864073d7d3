// The client library's private settings for a login: what each choice writes, and values the
// file's syntax cannot carry refused instead of written half.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "common/Error.h"
#include "session/login/ClientConfig.h"
#include "session/login/IntegratedLogin.h"

namespace qm {
namespace {

LoginSecurity security(Encryption e, bool trust = false, const QString& hostName = {}) {
    LoginSecurity s;
    s.encryption = e;
    s.trustServerCertificate = trust;
    s.hostNameInCertificate = hostName;
    return s;
}

TEST(ClientConfigTest, SectionForTheServerAsGivenToTheLibrary) {
    struct Case {
        const char* host;
        int port;
        const char* section;
        const char* lines;
    };
    const Case cases[] = {
        {"db1", 1433, "[db1:1433]\n", "    host = db1\n    port = 1433\n"},
        {"db1\\SALES", 1500, "[db1\\SALES]\n", "    host = db1\n    instance = SALES\n"},
        {"10.0.0.5", 0, "[10.0.0.5]\n", "    host = 10.0.0.5\n    encryption"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const QByteArray text = ClientConfig::text(ServerAddress::of(c.host, c.port),
                                                   security(Encryption::Mandatory), "/p/ca.pem");
        EXPECT_TRUE(text.startsWith(c.section)) << text.toStdString();
        EXPECT_TRUE(text.contains(c.lines)) << text.toStdString();
    }
}

TEST(ClientConfigTest, EncryptionAndCertificateChoices) {
    const ServerAddress server = ServerAddress::of("db1", 1433);
    struct Case {
        const char* name;
        LoginSecurity security;
        QString authorities;
        NameCheck nameCheck;
        QStringList present;
        QStringList absent;
    };
    const Case cases[] = {
        {"mandatory, checked",
         security(Encryption::Mandatory),
         "/p/ca.pem",
         NameCheck::On,
         {"encryption = require", "ca file = /p/ca.pem", "check certificate hostname = yes",
          "enable tls v1 = no", "openssl ciphers = ECDHE+AESGCM:"},
         {"\n    certificate hostname", "kRSA", "ALL"}},
        {"optional",
         security(Encryption::Optional),
         "/p/ca.pem",
         NameCheck::On,
         {"encryption = request", "ca file = /p/ca.pem"},
         {}},
        {"strict, another name",
         security(Encryption::Strict, false, "sql.corp.example"),
         "/p/ca.pem",
         NameCheck::On,
         {"encryption = strict", "\n    certificate hostname = sql.corp.example\n"},
         {}},
        {"trusted: nothing checked",
         security(Encryption::Mandatory, true),
         "",
         NameCheck::On,
         {"encryption = require", "enable tls v1 = no", "@SECLEVEL=2"},
         {"ca file", "check certificate hostname"}},
        {"probe without the name",
         security(Encryption::Mandatory, false, "x.example"),
         "/p/ca.pem",
         NameCheck::Off,
         {"check certificate hostname = no"},
         {"x.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text =
            QString::fromUtf8(ClientConfig::text(server, c.security, c.authorities, c.nameCheck));
        for (const QString& p : c.present) {
            EXPECT_TRUE(text.contains(p)) << p.toStdString() << "\n" << text.toStdString();
        }
        for (const QString& a : c.absent) {
            EXPECT_FALSE(text.contains(a)) << a.toStdString() << "\n" << text.toStdString();
        }
    }
}

// ';' and '#' start a comment, ']' ends a section name, '=' splits a line: such a value would
// be read as something else, so it is refused.
TEST(ClientConfigTest, ValuesTheSyntaxCannotCarryAreRefused) {
    const char* const hosts[] = {"db;x", "db#1", "db]x", "db=1", "db\nencryption = off", " db"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        EXPECT_THROW(ClientConfig::text(ServerAddress::of(host, 1433),
                                        security(Encryption::Mandatory), "/p/ca.pem"),
                     DatabaseError);
    }
    EXPECT_THROW(ClientConfig::text(ServerAddress::of("db", 1433),
                                    security(Encryption::Mandatory, false, "a;b"), "/p/ca.pem"),
                 DatabaseError);
    EXPECT_THROW(ClientConfig::text(ServerAddress::of(QString(300, u'a'), 1433),
                                    security(Encryption::Mandatory), "/p/ca.pem"),
                 DatabaseError);
}

// The library reads lines of at most 255 bytes and folds every run of white space into one
// space: a value is written only when the library reads back exactly that value, in its own
// section, and one that would reach it otherwise is refused before anything is sent.
TEST(ClientConfigTest, EveryLineReadsBackExactlyOrIsRefused) {
    struct Case {
        const char* name;
        QString server;
        QString hostInCertificate;
        bool accepted;
    };
    // "    instance = " and the line's end take 16 bytes of the 255.
    const Case cases[] = {
        {"longest instance name that fits", "db\\" + QString(239, u'I'), {}, true},
        {"instance name one byte too long", "db\\" + QString(240, u'I'), {}, false},
        {"host name too long", QString(244, u'h'), {}, false},
        {"tab in the server text", "db\t1", {}, false},
        {"tab at its end", "db\t", {}, false},
        {"vertical tab", "db\v1", {}, false},
        {"form feed", "db\f1", {}, false},
        {"carriage return", "db\r", {}, false},
        {"no-break space", QStringLiteral("db\u00a01"), {}, false},
        {"letter outside ASCII", QStringLiteral("b\u00e1nco"), {}, false},
        {"doubled space in the instance", "db\\A  B", {}, false},
        {"single space in the instance", "db\\A B", {}, true},
        {"tab in the certificate's name", "db", "sql\tcorp", false},
        {"certificate's name too long", "db", QString(240, u'c'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = [&] {
            return ClientConfig::text(ServerAddress::of(c.server, 1433),
                                      security(Encryption::Mandatory, false, c.hostInCertificate),
                                      "/p/ca.pem");
        };
        if (!c.accepted) {
            EXPECT_THROW(text(), DatabaseError);
            continue;
        }
        const QByteArray written = text();
        for (const QByteArray& line : written.split('\n')) {
            EXPECT_LE(line.size() + 1, 255) << line.toStdString();
        }
        EXPECT_TRUE(written.startsWith("[" + c.server.toUtf8() + "]\n")) << written.toStdString();
    }
}

// The authorities file holds the system's and the one given; the folder goes with the object.
TEST(ClientConfigTest, AuthoritiesFileAndPrivateFolder) {
    const QByteArray system = "-----BEGIN CERTIFICATE-----\nSYSTEM\n-----END CERTIFICATE-----\n";
    const QByteArray added = "-----BEGIN CERTIFICATE-----\nADDED\n-----END CERTIFICATE-----\n";
    QTemporaryDir scratch;
    const QString caFile = scratch.filePath("corp.pem");
    QFile f(caFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(added);
    f.close();
    LoginSecurity s = security(Encryption::Mandatory);
    s.caFile = caFile;
    QString folder;
    {
        const ClientConfig config(ServerAddress::of("db1", 1433), s, system);
        folder = QFileInfo(config.path()).absolutePath();
        QFile conf(config.path());
        ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
        const QByteArray text = conf.readAll();
        const qsizetype at = text.indexOf("ca file = ");
        ASSERT_GE(at, 0) << text.toStdString();
        const QString authorities =
            QString::fromUtf8(text.mid(at + 10, text.indexOf('\n', at) - at - 10));
        QFile pem(authorities);
        ASSERT_TRUE(pem.open(QIODevice::ReadOnly)) << authorities.toStdString();
        const QByteArray both = pem.readAll();
        EXPECT_TRUE(both.contains("SYSTEM") && both.contains("ADDED"));
#ifndef Q_OS_WIN
        EXPECT_EQ(QFileInfo(folder).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
#endif
    }
    EXPECT_FALSE(QFileInfo::exists(folder));

    s.caFile = scratch.filePath("missing.pem");
    EXPECT_THROW(ClientConfig(ServerAddress::of("db1", 1433), s, system), DatabaseError);
}

TEST(IntegratedLoginTest, ServicePrincipalTheLibraryAsksATicketFor) {
    struct Case {
        QString host;
        int32_t port;
        QString principal;
    };
    const Case cases[] = {
        {"db1.corp.example.com", 1500, "MSSQLSvc/db1.corp.example.com:1500"},
        {"10.0.0.5", 0, "MSSQLSvc/10.0.0.5:1433"},
        {"db1\\INST", 1500, "MSSQLSvc/db1:<the port of instance INST>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(servicePrincipalName(ServerAddress::of(c.host, c.port)), c.principal);
    }
}

}  // namespace
}  // namespace qm
