// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). patch: the run, its log and output, its exit codes.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "catalogue/FileMD5.h"
#include "common/TextLines.h"
#include "console/TForm1.h"

namespace qm {
namespace {

using namespace cli_process;
using test::RecordingWindowOps;

// The whole run: the log on standard output line by line, the same lines in the log file, and
// the same messages as the window's form object writes for the same folder.
TEST_F(CliProcessTest, FullRunPrintsTheLogAndSavesItAsTheWindowDoes) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\nGO\r\nselect 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    const Result result = patch();
    ASSERT_EQ(result.exitCode, 0) << result.describe();

    const QStringList out = result.outLines();
    const QString path = program().onHost(savedLogPath(out));
    ASSERT_TRUE(path.startsWith(dir.path(QStringLiteral("logs/127.0.0.1_")))) << result.describe();
    const QByteArray file = readFile(path);
    EXPECT_EQ(file, printedBeforeSave(out));
    EXPECT_EQ(message(out.last()), QStringLiteral("Logout OK!"));
    EXPECT_TRUE(messages(out).contains(QStringLiteral("Total de erros: 0")));
    EXPECT_FALSE(result.err.contains('\r')) << "no progress line without a terminal";
    EXPECT_FALSE(result.err.contains("script 1 of"));

    // The window's form object on the same folder, against a database of its own.
    TdsTestServer windowServer;
    RecordingWindowOps ops;
    MemoryLines memo1;
    MemoryLines memo2;
    TForm1 form(ops, memo1, memo2);
    form.FormShow(dir.path(QStringLiteral("quillmark")));
    ops.operatorInputs = {windowServer.host(),
                          QString::number(windowServer.port()),
                          0,
                          windowServer.options().user,
                          windowServer.options().password,
                          test::optionalEncryption()};
    form.btnLoginClick();
    ops.answer(mbOK);
    ops.answer(mbYes);
    form.btnPatchClick();
    const QByteArray windowFile = readFile(savedLogPath(memo1.lines()));
    ASSERT_FALSE(windowFile.isEmpty());
    // Each process names the library file it loaded, which lies beside its own program.
    auto withoutLibrary = [](QStringList lines) {
        lines.removeIf(
            [](const QString& l) { return l.startsWith(QLatin1String("Biblioteca cliente: ")); });
        return lines;
    };
    EXPECT_EQ(
        withoutLibrary(messages(Result::lines(program().onHost(QString::fromUtf8(file)).toUtf8()))),
        withoutLibrary(messages(Result::lines(windowFile))));
}

// A reader of standard output that goes away (a pipe into head) does not stop the run in the
// middle: it ends as usual and its log file holds every line.
TEST_F(CliProcessTest, ReaderOfTheOutputGoingAwayDoesNotStopTheRun) {
    QByteArray big;
    for (int i = 0; i < 2000; ++i) {
        big += "print 'line " + QByteArray::number(i) + "'\r\nGO\r\n";
    }
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), big}, {QStringLiteral("s2.sql"), "select 2\r\n"}});
    // head stops reading after ten bytes.
    const Result result =
        run(patchArgs(), password(), {},
            QStringLiteral("\"$0\" \"$@\" | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    ASSERT_EQ(logFiles().size(), 1);
    const QByteArray log = readFile(dir.path(QStringLiteral("logs/") + logFiles().first()));
    EXPECT_TRUE(log.contains("Total de erros: 0\r\n")) << log.right(300).toStdString();
    EXPECT_FALSE(
        server.batches().filter(QRegularExpression(QStringLiteral("^select 2\\s*$"))).isEmpty());
}

// On a terminal: the password prompt does not echo, the questions are answered by typing, and
// standard error shows the progress line.
TEST_F(CliProcessTest, TerminalAsksThePasswordWithoutEchoAndTheQuestions) {
    if (program().underWine()) {
        GTEST_SKIP() << "a program under wine gets no pseudo-terminal of this system";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    const QByteArray prompt = "Password for quillmark on 127.0.0.1: ";
    const QByteArray secret = password().toUtf8();
    struct Case {
        QByteArray answer;
        int exitCode;
    };
    for (const Case& c : {Case{"s", 0}, Case{"n", 2}}) {
        SCOPED_TRACE(c.answer.toStdString());
        const TerminalRun run = runOnTerminal(
            QStringList{QStringLiteral("patch")} + connection(server),
            {{prompt, secret + "\n"}, {"[s/N] ", c.answer + "\n"}, {"[s/N] ", c.answer + "\n"}});
        const std::string screen = run.screen.toStdString();
        EXPECT_EQ(run.exitCode, c.exitCode) << screen;
        EXPECT_TRUE(run.screen.contains(prompt)) << screen;
        EXPECT_FALSE(run.screen.contains(secret)) << screen;
        EXPECT_TRUE(run.screen.contains("Login OK!")) << screen;
        EXPECT_EQ(run.screen.contains("\r\x1b[Kscript 1 of 1: s1.sql (errors: 0)"), c.exitCode == 0)
            << screen;
        EXPECT_EQ(run.screen.count("[s/N] "), c.exitCode == 0 ? 2 : 1) << screen;
        EXPECT_TRUE(run.echoAtEnd);
    }

    // Ctrl+C at the password prompt ends the program as refused and gives the terminal its echo
    // back.
    const TerminalRun interrupted = runOnTerminal(
        QStringList{QStringLiteral("patch")} + connection(server), {{prompt, "\x03"}});
    EXPECT_EQ(interrupted.exitCode, 2) << interrupted.screen.toStdString();
    EXPECT_TRUE(interrupted.echoAtEnd);
}

// How each refused, failed or stopped run ends: its exit code and what it tells on standard
// error; a run that never logged in has sent nothing to the server.
TEST_F(CliProcessTest, ExitCodesTellHowTheRunEnded) {
    struct Case {
        const char* name;
        std::function<void(Workspace&)> arrange;
        QStringList extra;
        std::optional<QString> password;  // nullopt: the server's
        int exitCode;
        const char* errContains;
        const char* outMessage;  // a log message the run must print; empty: none asked
        bool logsIn;
        bool savesLog;
    };
    const auto oneScript = [](Workspace& t) {
        t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    };
    const QStringList yes{QStringLiteral("--yes")};
    const std::vector<Case> cases{
        {"failed batches",
         [](Workspace& t) {
             t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"),
                                             "select 1\r\nGO\r\nthis is no statement\r\nGO\r\n"
                                             "neither is this\r\n"}});
         },
         yes, std::nullopt, 1, "", "Total de erros: 2", true, true},
        {"missing file",
         [](Workspace& t) {
             t.dir.write(QStringLiteral("A.patch"), "s1.sql\r\ns2.sql\r\n");
             t.dir.write(QStringLiteral("A/s1.sql"), "select 1\r\n");
         },
         yes, std::nullopt, 2, "Atenção, existe arquivo faltando !", "Logout OK!", true, false},
        {"finished, but the log cannot be saved",
         [](Workspace& t) { t.dir.write(QStringLiteral("logs"), "a file in the folder's place"); },
         yes, std::nullopt, 4, "EFCreateError: ", "FIM!", true, false},
        {"no terminal and no --yes",
         oneScript,
         {},
         std::nullopt,
         2,
         "pass --yes",
         "",
         false,
         false},
        {"wrong password", oneScript, yes, QStringLiteral("not-the-password"), 3, "login failed",
         "", true, false},
        {"older release than the database's",
         [](Workspace& t) {
             t.dir.write(QStringLiteral("patch.ver"), "9\r\n");
             ASSERT_EQ(t.patch().exitCode, 0);
             t.dir.write(QStringLiteral("patch.ver"), "7\r\n");
             QDir(t.dir.path(QStringLiteral("logs"))).removeRecursively();
         },
         yes, std::nullopt, 2, "--allow-older-release", "Logout OK!", true, false},
        {"older release allowed",
         [](Workspace& t) {
             t.dir.write(QStringLiteral("patch.ver"), "9\r\n");
             ASSERT_EQ(t.patch().exitCode, 0);
             t.dir.write(QStringLiteral("patch.ver"), "7\r\n");
             QDir(t.dir.path(QStringLiteral("logs"))).removeRecursively();
         },
         {QStringLiteral("--yes"), QStringLiteral("--allow-older-release")},
         std::nullopt,
         0,
         "O banco está com o patch 9",
         "Total de erros: 0",
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace t;
        oneScript(t);
        c.arrange(t);
        const Result result = run(t.patchArgs(c.extra), c.password.value_or(t.password()));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(QString::fromUtf8(c.errContains)))
            << result.describe();
        if (*c.outMessage != '\0') {
            EXPECT_TRUE(messages(result.outLines()).contains(QString::fromUtf8(c.outMessage)))
                << result.describe();
        }
        EXPECT_EQ(t.loggedIn(), c.logsIn);
        EXPECT_EQ(t.logFiles().size(), c.savesLog ? 1 : 0) << t.logFiles().join(u' ').toStdString();
        if (c.savesLog) {
            EXPECT_EQ(readFile(program().onHost(savedLogPath(result.outLines()))),
                      printedBeforeSave(result.outLines()));
        }
    }
}

// The server going away in the middle of a script stops the run: exit code 4, the error on
// standard error, the log saved with what was done.
TEST_F(CliProcessTest, ServerKilledMidRunExitsWithFour) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "WAITFOR DELAY '00:00:20'\r\n"},
                                 {QStringLiteral("s3.sql"), "select 3\r\n"}});
    const QByteArray waiting = program().shown(dir.path(QStringLiteral("A/s2.sql"))).toUtf8();
    bool killed = false;
    QElapsedTimer clock;
    const Result result = run(patchArgs(), password(), [&](const QByteArray& out, QProcess&) {
        if (!killed && out.contains(waiting)) {
            // Let the batch reach the server before it goes.
            if (!clock.isValid()) {
                clock.start();
            } else if (clock.elapsed() > 300) {
                killed = true;
                server.stop();
            }
        }
    });
    ASSERT_TRUE(killed) << result.describe();
    EXPECT_EQ(result.exitCode, 4) << result.describe();
    EXPECT_TRUE(result.err.contains("EZSQLException: ")) << result.describe();
    const QStringList out = messages(result.outLines());
    EXPECT_FALSE(out.contains(QStringLiteral("FIM!")));
    EXPECT_FALSE(out.filter(QStringLiteral("s3.sql")).size() > 0);
    const QString path = program().onHost(savedLogPath(result.outLines()));
    ASSERT_FALSE(path.isEmpty()) << result.describe();
    EXPECT_TRUE(readFile(path).contains("EZSQLException: "));
}

// Scripts are read as stored on every system: CR LF stays, a Ctrl-Z ends nothing, and the
// recorded fingerprint is the MD5 of the file's bytes, as this build computes it.
TEST_F(CliProcessTest, ScriptIsReadAndFingerprintedAsStored) {
    const QByteArray bytes = "print 'one'\r\nGO\r\n-- \x1a end of a DOS file\r\nprint 'two'\r\n";
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), bytes}});
    const Result result = patch();
    ASSERT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_FALSE(server.batches().filter(QStringLiteral("print 'two'")).isEmpty())
        << server.batches().join(u'\n').toStdString();
    const QString fingerprint = FileMD5(dir.path(QStringLiteral("A/s1.sql")));
    ASSERT_EQ(fingerprint,
              QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex())
                  .toUpper());
    EXPECT_EQ(server.batches()
                  .filter(QStringLiteral("insert into [dbVantorel].[dbo].[tQuillmark]"))
                  .filter(fingerprint)
                  .size(),
              1)
        << server.batches().join(u'\n').toStdString();
}

// A user's regional settings whose time separator is "." (as in Finland): the log lines' times
// and the recorded times follow them, the log file's name does not. On Windows these are the
// user's short date and long time formats in the registry; elsewhere, the locale's.
class RegionalFormats {
public:
    RegionalFormats() {
        if (!program().underWine()) {
            env.insert(QStringLiteral("LC_ALL"), QStringLiteral("fi_FI.UTF-8"));
            return;
        }
        saved = QDir(backup.path()).filePath(QStringLiteral("international.reg"));
        reg({QStringLiteral("export"), kKey, QDir::toNativeSeparators(saved),
             QStringLiteral("/y")});
        for (const auto& [name, value] :
             {std::pair{"sShortDate", "d.M.yyyy"}, {"sTimeFormat", "H.mm.ss"}, {"sTime", "."}}) {
            reg({QStringLiteral("add"), kKey, QStringLiteral("/v"), QString::fromLatin1(name),
                 QStringLiteral("/d"), QString::fromLatin1(value), QStringLiteral("/f")});
        }
    }
    ~RegionalFormats() {
        if (!saved.isEmpty()) {
            reg({QStringLiteral("import"), QDir::toNativeSeparators(saved)});
        }
    }
    RegionalFormats(const RegionalFormats&) = delete;
    RegionalFormats& operator=(const RegionalFormats&) = delete;

    QProcessEnvironment env;

private:
    static inline const QString kKey = QStringLiteral("HKCU\\Control Panel\\International");
    static void reg(const QStringList& args) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program().launcher, QStringList{QStringLiteral("reg")} + args);
        EXPECT_TRUE(process.waitForFinished(60000) && process.exitCode() == 0)
            << args.join(u' ').toStdString();
    }
    TempFolder backup;
    QString saved;
};

TEST_F(CliProcessTest, TimesFollowTheUsersRegionalFormats) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    const RegionalFormats regional;
    ASSERT_EQ(run(patchArgs(), password(), {}, {}, regional.env).exitCode, 0);
    const Result again = run(patchArgs(), password(), {}, {}, regional.env);
    ASSERT_EQ(again.exitCode, 0) << again.describe();

    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d -> "));
    const QStringList lines = again.outLines();
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines.filter(QStringLiteral(" -> "))) {
        EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
    }
    const QString prefix = QStringLiteral("Patch: s1.sql já executado em: ");
    const QStringList applied = QStringList(lines).replaceInStrings(stamp, {}).filter(prefix);
    ASSERT_EQ(applied.size(), 1) << again.describe();
    const QDateTime at =
        QDateTime::fromString(applied[0].mid(prefix.size()), QStringLiteral("d.M.yyyy H.mm.ss"));
    ASSERT_TRUE(at.isValid()) << applied[0].toStdString();
    EXPECT_LT(std::abs(at.secsTo(QDateTime::currentDateTime())), 600) << applied[0].toStdString();

    const QStringList logs = logFiles();
    ASSERT_EQ(logs.size(), 2);
    for (const QString& name : logs) {
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("_\\d{14}(_\\d+)?\\.log$")).match(name).hasMatch())
            << name.toStdString();
    }
}

// Started with standard input, output and error closed, the program puts the null device on
// them before anything else can take their numbers; the run and its log file are as usual.
TEST_F(CliProcessTest, ClosedStandardDescriptorsGetTheNullDevice) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "a program under wine has no /proc entry of this system to look its handles up in";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:01'\r\n"}});
    QStringList targets;
    const Result result = run(
        patchArgs(), password(),
        [&](const QByteArray&, QProcess& p) {
            if (targets.isEmpty() && hasBatch(server.batches(), QStringLiteral("WAITFOR"))) {
                for (int fd = 0; fd <= 2; ++fd) {
                    targets << QFileInfo(
                                   QStringLiteral("/proc/%1/fd/%2").arg(p.processId()).arg(fd))
                                   .symLinkTarget();
                }
            }
        },
        QStringLiteral("exec 0<&- 1>&- 2>&-; exec \"$0\" \"$@\""));
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_EQ(targets, QStringList(3, QStringLiteral("/dev/null")));
    ASSERT_EQ(logFiles().size(), 1);
    const QByteArray log = readFile(dir.path(QStringLiteral("logs/") + logFiles().first()));
    EXPECT_TRUE(log.contains("Inciando patch !!!\r\n"));
    EXPECT_TRUE(log.endsWith("FIM!\r\n")) << log.right(200).toStdString();
}

// On a terminal the progress line carries the server's newest message for the running script
// while its batch runs; the log and its file never do.
TEST_F(CliProcessTest, ProgressLineShowsTheServersNewestMessage) {
    if (program().underWine()) {
        GTEST_SKIP() << "a program under wine gets no pseudo-terminal of this system";
    }
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"),
             "RAISERROR('rebuilding: 1 of 2', 0, 1) WITH NOWAIT\r\nWAITFOR DELAY '00:00:01'\r\n"
             "RAISERROR('rebuilding: 2 of 2', 0, 1) WITH NOWAIT\r\nWAITFOR DELAY '00:00:01'\r\n"
             "GO\r\nselect 2\r\n"}});
    const TerminalRun run = runOnTerminal(
        QStringList{QStringLiteral("patch"), QStringLiteral("--yes")} + connection(server),
        {{"Password for quillmark on 127.0.0.1: ", password().toUtf8() + "\n"}});
    const std::string screen = run.screen.toStdString();
    ASSERT_EQ(run.exitCode, 0) << screen;
    const QByteArray first = "\r\x1b[Kscript 1 of 1: s1.sql (errors: 0): rebuilding: 1 of 2";
    const QByteArray second = "\r\x1b[Kscript 1 of 1: s1.sql (errors: 0): rebuilding: 2 of 2";
    EXPECT_TRUE(run.screen.contains(first)) << screen;
    EXPECT_TRUE(run.screen.contains(second)) << screen;
    EXPECT_LT(run.screen.indexOf(first), run.screen.indexOf(second));
    // Drawn at the script's start without a message.
    EXPECT_TRUE(run.screen.contains("\r\x1b[Kscript 1 of 1: s1.sql (errors: 0)\r")) << screen;
    ASSERT_EQ(logFiles().size(), 1);
    const QByteArray log = readFile(dir.path(QStringLiteral("logs/") + logFiles().first()));
    EXPECT_FALSE(log.contains("rebuilding")) << log.toStdString();
    EXPECT_TRUE(log.contains("FIM!"));
}

// A script whose bytes do not decode exactly never runs: a run listing one is refused before
// anything of it reaches the server, naming the script and its first bad byte; status shows it.
TEST_F(CliProcessTest, UndecodableScriptsAreRefusedBeforeAnythingRuns) {
    const struct {
        const char* name;
        QByteArray bytes;
        qint64 badAt;
    } cases[] = {
        // A file with a UTF-8 mark saved again as "ANSI": one Windows-1252 byte in a comment.
        {"UTF-8 mark and a Windows-1252 byte",
         "\xEF\xBB\xBFupdate tA set tag = 'changed'\r\n-- nota: revis\xE3o 2\r\n"
         "where tag = 'target'\r\n",
         48},
        {"UTF-16 with a lone high surrogate",
         QByteArray("\xFF\xFE", 2) +
             QByteArray(reinterpret_cast<const char*>(u"update tA set tag = 'changed' -- \xD83D\r\n"
                                                      u"where tag = 'target'\r\n"),
                        2 * 58),
         68},
        {"UTF-16 with an odd final byte",
         QByteArray("\xFF\xFE", 2) +
             QByteArray(reinterpret_cast<const char*>(u"update tA set tag = 'changed'\r\n"
                                                      u"where tag = 'target'\r\n"),
                        2 * 53) +
             "\n",
         108},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace t;
        t.addSet(QStringLiteral("A"),
                 {{QStringLiteral("tables.sql"),
                   "create table tA (tag varchar(20) null)\r\nGO\r\n"
                   "insert into tA (tag) values ('target')\r\ninsert into tA (tag) values "
                   "('other')\r\n"}});
        ASSERT_EQ(t.patch().exitCode, 0);
        t.addSet(QStringLiteral("B"), {{QStringLiteral("edited.sql"), c.bytes}});
        const qsizetype before = t.server.batches().size();

        const Result result = t.patch();
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        EXPECT_TRUE(messages(result.outLines())
                        .contains(QStringLiteral("Atenção, o script não pode ser decodificado: "
                                                 "B\\edited.sql (o byte %1 do arquivo não segue "
                                                 "a codificação que a sua marca indica)")
                                      .arg(c.badAt)))
            << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err)
                        .contains(QStringLiteral("Atenção, existe script que não pode ser lido !")))
            << result.describe();
        for (const QString& batch : t.server.batches().mid(before)) {
            EXPECT_FALSE(batch.contains(QStringLiteral("tA"))) << batch.toStdString();
        }
        EXPECT_EQ(
            t.column(QStringLiteral("select tag from tA order by tag"), QStringLiteral("tag")),
            (QStringList{QStringLiteral("other"), QStringLiteral("target")}));
        EXPECT_EQ(t.column(QStringLiteral("select patchfile from tQuillmark"),
                           QStringLiteral("patchfile")),
                  QStringList{QStringLiteral("tables.sql")});

        const Result status =
            run(QStringList{QStringLiteral("status")} + t.connection(t.server), t.password());
        EXPECT_EQ(status.exitCode, 0) << status.describe();
        EXPECT_TRUE(status.outLines().contains(
            QStringLiteral("undecodable\tB\tedited.sql\t%1").arg(c.badAt)))
            << status.describe();
    }
}

}  // namespace
}  // namespace qm
