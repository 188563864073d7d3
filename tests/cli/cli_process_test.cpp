// The quillmark program run as a child process, as a deployment script runs it, against the
// local TDS test server. Its environment holds no display and no Qt platform, so a run that
// starts a window system fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "KerberosRealm.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "SpecialFiles.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "TestSession.h"
#include "catalogue/FileMD5.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "session/connection/Connection.h"
#include "session/library/DbLibrary.h"
#include "session/tracking/PatchLock.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingStore.h"

namespace qm {
namespace {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

const QString kSaved = QStringLiteral("Log salvo em: ");

// The program under test: this build's, or the one QUILLMARK_TEST_PROGRAM names, started through
// QUILLMARK_TEST_LAUNCHER. That is how a Windows build runs here, under wine, which shows this
// system's root as drive Z:.
struct ProgramUnderTest {
    QString launcher;
    QString path = QStringLiteral(QUILLMARK_EXECUTABLE);

    static const ProgramUnderTest& get() {
        static const ProgramUnderTest program = [] {
            ProgramUnderTest p;
            if (qEnvironmentVariableIsSet("QUILLMARK_TEST_PROGRAM")) {
                p.path = qEnvironmentVariable("QUILLMARK_TEST_PROGRAM");
                p.launcher = qEnvironmentVariable("QUILLMARK_TEST_LAUNCHER");
            }
            return p;
        }();
        return program;
    }
    bool underWine() const { return !launcher.isEmpty(); }

    // What to start: the launcher with the program as its first argument, or the program.
    QString command() const { return underWine() ? launcher : path; }
    QStringList arguments(const QStringList& args) const {
        return underWine() ? QStringList{path} + args : args;
    }

    // A path of this system as the program writes it.
    QString shown(const QString& hostPath) const {
        return underWine() ? QStringLiteral("Z:") + QString(hostPath).replace(u'/', u'\\')
                           : hostPath;
    }
    // Every path in a text the program wrote, as this system names it.
    QString onHost(QString text) const {
        if (!underWine()) {
            return text;
        }
        static const QRegularExpression drivePath(QStringLiteral("Z:(\\\\[^\\s\"]*)"));
        QRegularExpressionMatch match;
        qsizetype from = 0;
        while ((match = drivePath.match(text, from)).hasMatch()) {
            const QString host = match.captured(1).replace(u'\\', u'/');
            text.replace(match.capturedStart(), match.capturedLength(), host);
            from = match.capturedStart() + host.size();
        }
        return text;
    }
};

const ProgramUnderTest& program() {
    return ProgramUnderTest::get();
}

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    QStringList outLines() const { return lines(out); }
    static QStringList lines(const QByteArray& bytes) {
        QStringList all = QString::fromUtf8(bytes).split(u'\n');
        if (!all.isEmpty() && all.last().isEmpty()) {
            all.removeLast();
        }
        return all;
    }
    std::string describe() const {
        return "exit " + std::to_string(exitCode) + "\n--- stdout\n" + out.toStdString() +
               "--- stderr\n" + err.toStdString();
    }
};

// A log line without its timestamp.
QString message(QString line) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
    return line.remove(stamp);
}

QStringList messages(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines) {
        out << message(line);
    }
    return out;
}

// The path named by the log's "Log salvo em: " line; empty when there is none.
QString savedLogPath(const QStringList& lines) {
    for (const QString& line : messages(lines)) {
        if (line.startsWith(kSaved)) {
            return line.mid(kSaved.size());
        }
    }
    return QString();
}

// What the saved log file must hold: every line printed before the "Log salvo em: " line, each
// ended with CR LF.
QByteArray printedBeforeSave(const QStringList& out) {
    const qsizetype savedAt = messages(out).indexOf(kSaved + savedLogPath(out));
    return (out.mid(0, savedAt).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using OnOutput = std::function<void(const QByteArray& outSoFar, QProcess& process)>;

// A program folder and a database server of its own.
struct Workspace {
    Workspace() { dir.write(QStringLiteral("patch.ver"), "7\r\n"); }

    void addSet(const QString& set, const std::vector<std::pair<QString, QByteArray>>& scripts) {
        dir.writeSet(set, scripts);
    }

    // The connection arguments for tests about other things than encryption: the test server
    // offers none unless asked.
    QStringList connection(const TdsTestServer& target) const {
        return secureConnection(target) +
               QStringList{QStringLiteral("--encrypt"), QStringLiteral("optional")};
    }

    // The connection arguments the program takes by default for a server that encrypts when
    // it can (trusting the server's test authority), else those of connection().
    QStringList defaultConnection(const TdsTestServer& target) const {
        if (target.options().encryption == TdsTestServer::Encryption::NotSupported) {
            return connection(target);
        }
        return secureConnection(target) +
               QStringList{QStringLiteral("--ca-file"), program().shown(target.caFile())};
    }

    // The connection arguments alone: encryption as the program chooses by default.
    QStringList secureConnection(const TdsTestServer& target) const {
        return {QStringLiteral("--server"), target.host(),
                QStringLiteral("--port"),   QString::number(target.port()),
                QStringLiteral("--user"),   target.options().user,
                QStringLiteral("--dir"),    dir.path()};
    }

    QStringList patchArgs(const QStringList& extra = {QStringLiteral("--yes")}) const {
        return QStringList{QStringLiteral("patch")} + connection(server) + extra;
    }

    QString password() const { return server.options().password; }

    // Runs the program to its end with standard input at its end (no terminal); `onOutput`
    // sees standard output as it grows. With `shell`, bash runs that command line with the
    // program as $0 and the arguments as $@.
    static Result run(const QStringList& args, const std::optional<QString>& password,
                      const OnOutput& onOutput = {}, const QString& shell = {},
                      const QProcessEnvironment& extraEnv = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLMARK_PASSWORD"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(extraEnv);
        if (password) {
            env.insert(QStringLiteral("QUILLMARK_PASSWORD"), *password);
        }
        QProcess process;
        process.setProcessEnvironment(env);
        if (!shell.isEmpty()) {
            process.start(QStringLiteral("bash"),
                          QStringList{QStringLiteral("-c"), shell, program().command()} +
                              program().arguments(args));
        } else {
            process.start(program().command(), program().arguments(args));
        }
        Result result;
        if (!process.waitForStarted(10000)) {
            ADD_FAILURE() << "quillmark did not start";
            return result;
        }
        process.closeWriteChannel();
        QElapsedTimer clock;
        clock.start();
        while (!process.waitForFinished(50) && clock.elapsed() < 120000) {
            result.out += process.readAllStandardOutput();
            result.err += process.readAllStandardError();
            if (onOutput) {
                onOutput(result.out, process);
            }
        }
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "quillmark did not end within two minutes";
        }
        result.out += process.readAllStandardOutput();
        result.err += process.readAllStandardError();
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    Result patch(const QStringList& extra = {QStringLiteral("--yes")}) {
        return run(patchArgs(extra), password());
    }

    QStringList logFiles() const {
        return QDir(dir.path(QStringLiteral("logs"))).entryList(QDir::Files, QDir::Name);
    }

    bool loggedIn() const { return !server.lastLogin().isEmpty(); }

    // One column of every row the select returns, read over a session of the test's own.
    QStringList column(const QString& sql, const QString& name) const {
        return column(server, sql, name);
    }
    static QStringList column(const TdsTestServer& target, const QString& sql,
                              const QString& name) {
        Connection conn;
        test::connectTo(conn, target);
        Query query(conn);
        query.addSQL(sql);
        query.Open();
        QStringList out;
        for (int i = 0; i < query.RecordCount(); ++i) {
            out << query.field(i, name).toString();
        }
        return out;
    }

    TempFolder dir;
    TdsTestServer server;
};

class CliProcessTest : public testing::Test, public Workspace {
protected:
    void interruptS2(const TdsTestServer& db);
};

// Another session on a test server: what tQuillmark records, or a run lock held.
class Observer {
public:
    explicit Observer(const TdsTestServer& server) { test::connectTo(m_conn, server); }

    Connection& connection() { return m_conn; }

    QStringList scriptNames() {
        Query query(m_conn);
        query.addSQL(QStringLiteral("select patchfile from [dbVantorel].[dbo].[tQuillmark]"));
        query.Open();
        QStringList names;
        for (int i = 0; i < query.RecordCount(); ++i) {
            names << query.field(i, QStringLiteral("patchfile")).toString();
        }
        query.Close();
        names.sort();
        return names;
    }

private:
    Connection m_conn;
};

struct TerminalRun {
    int exitCode = -1;
    QByteArray screen;       // everything the program wrote to its terminal
    bool echoAtEnd = false;  // the terminal echoes typing again after the program ended
};

// Runs the program on a pseudo-terminal (standard input, output and error), with no password in
// its environment; each time the next prompt of `dialogue` appears, its answer is typed.
TerminalRun runOnTerminal(const QStringList& args,
                          const std::vector<std::pair<QByteArray, QByteArray>>& dialogue) {
    std::vector<QByteArray> argStore{QByteArray(QUILLMARK_EXECUTABLE)};
    for (const QString& arg : args) {
        argStore.push_back(arg.toLocal8Bit());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLMARK_PASSWORD"}) {
        env.remove(QString::fromLatin1(name));
    }
    std::vector<QByteArray> envStore;
    for (const QString& entry : env.toStringList()) {
        envStore.push_back(entry.toLocal8Bit());
    }
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (QByteArray& a : argStore) {
        argv.push_back(a.data());
    }
    for (QByteArray& e : envStore) {
        envp.push_back(e.data());
    }
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    size_t step = 0;
    qsizetype searchFrom = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // the program closed its terminal
        }
        run.screen.append(buffer, got);
        const qsizetype at =
            step < dialogue.size() ? run.screen.indexOf(dialogue[step].first, searchFrom) : -1;
        if (at >= 0) {
            const QByteArray& answer = dialogue[step].second;
            EXPECT_EQ(write(master, answer.constData(), static_cast<size_t>(answer.size())),
                      answer.size());
            searchFrom = at + dialogue[step].first.size();
            ++step;
        }
    }
    int status = 0;
    if (waitpid(pid, &status, clock.elapsed() < 120000 ? 0 : WNOHANG) != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "quillmark did not end on its terminal";
    }
    termios settings{};
    run.echoAtEnd = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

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

// A script whose second batch waits on the server long after its first opened a transaction.
const QByteArray kLongScript =
    "begin tran\r\ncreate table tStopped (a int)\r\nGO\r\nWAITFOR DELAY '00:00:30'\r\n";

bool hasBatch(const QStringList& batches, const QString& start) {
    return std::any_of(batches.begin(), batches.end(),
                       [&](const QString& b) { return b.startsWith(start); });
}

// A signal while a batch runs stops the run as Abort does: the batch is cancelled at the server,
// what it left open rolled back, the lock released, the script left unrecorded, the stop logged
// and the log saved; the exit code is 4.
TEST_F(CliProcessTest, SignalDuringABatchCancelsItAndStopsTheRun) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        Workspace t;
        t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), kLongScript},
                                       {QStringLiteral("s3.sql"), "select 3\r\n"}});
        bool sent = false;
        const Result result = run(t.patchArgs(), t.password(), [&](const QByteArray&, QProcess& p) {
            if (!sent && hasBatch(t.server.batches(), QStringLiteral("WAITFOR"))) {
                sent = true;
                kill(static_cast<pid_t>(p.processId()), signal);
            }
        });
        ASSERT_TRUE(sent) << result.describe();
        EXPECT_EQ(result.exitCode, 4) << result.describe();
        EXPECT_TRUE(result.err.contains("stopped on request")) << result.describe();

        // The attention reached the server and was answered before anything else was sent.
        bool attention = false;
        for (const QJsonObject& r : t.server.records()) {
            attention =
                attention || r.value(QStringLiteral("event")) == QStringLiteral("attention");
        }
        EXPECT_TRUE(attention);
        const QStringList batches = t.server.batches();
        const QStringList after =
            batches.mid(batches.indexOf(QRegularExpression(QStringLiteral("^WAITFOR.*"))));
        EXPECT_TRUE(hasBatch(after, QStringLiteral("select @@trancount")))
            << after.join(u'\n').toStdString();
        EXPECT_TRUE(hasBatch(after, PatchLock::releaseStatement()));
        EXPECT_FALSE(hasBatch(after, QStringLiteral("select 3")));
        EXPECT_EQ(batches.filter(QStringLiteral("tQuillmark] (patchfile")).size(), 1)
            << "only s1 recorded";
        EXPECT_FALSE(hasBatch(after, QStringLiteral("insert into [dbVantorel].[dbo].[tPatchVer]")));

        const QStringList out = messages(result.outLines());
        EXPECT_TRUE(
            out.contains(QStringLiteral("A transação aberta pelo script interrompido foi "
                                        "desfeita (rollback, @@trancount = 1).")))
            << result.describe();
        const QString path = savedLogPath(result.outLines());
        ASSERT_FALSE(path.isEmpty()) << result.describe();
        EXPECT_TRUE(readFile(path).contains("stopped on request"));
        EXPECT_EQ(readFile(path), printedBeforeSave(result.outLines()));
    }
}

// --batch-timeout: a batch running longer is cancelled at the server and counted as a failed
// batch with its text in the log; the run goes on and finishes.
TEST_F(CliProcessTest, BatchTimeoutCancelsTheBatchAndTheRunGoesOn) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:30'\r\nGO\r\nselect 2\r\n"},
            {QStringLiteral("s2.sql"), "WAITFOR DELAY '00:00:00.2'\r\n"}});
    const Result result =
        patch({QStringLiteral("--yes"), QStringLiteral("--batch-timeout"), QStringLiteral("1")});
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const QStringList out = messages(result.outLines());
    EXPECT_TRUE(out.contains(QStringLiteral("WAITFOR DELAY '00:00:30'"))) << result.describe();
    EXPECT_TRUE(
        out.contains(QStringLiteral("EZSQLException: The batch ran longer than the batch "
                                    "time-out of 1 seconds and was cancelled")))
        << result.describe();
    EXPECT_TRUE(out.contains(QStringLiteral("Total de erros: 1")));
    EXPECT_TRUE(out.contains(QStringLiteral("FIM!")));
    const QStringList batches = server.batches();
    EXPECT_TRUE(hasBatch(batches, QStringLiteral("select 2")));
    EXPECT_TRUE(hasBatch(batches, QStringLiteral("WAITFOR DELAY '00:00:00.2'")));
    EXPECT_EQ(batches.filter(QStringLiteral("tQuillmark] (patchfile")).size(), 2);
    EXPECT_EQ(server.records(QStringLiteral("attention")).size(), 1u);
}

// The attentions the server received: when (milliseconds since the epoch) and whether each
// cut a running batch.
std::vector<std::pair<qint64, bool>> attentionsOf(const TdsTestServer& target) {
    std::vector<std::pair<qint64, bool>> out;
    for (const QJsonObject& r : target.records(QStringLiteral("attention"))) {
        out.emplace_back(static_cast<qint64>(r.value(QStringLiteral("at")).toDouble() * 1000),
                         r.value(QStringLiteral("cut")).toBool());
    }
    return out;
}

int recordsOf(const QStringList& batches, const QString& script) {
    int n = 0;
    for (const QString& b : batches) {
        n += b.contains(QStringLiteral("tQuillmark] (patchfile")) && b.contains(script) ? 1 : 0;
    }
    return n;
}

// What the client library the program loads can do: the builds ship FreeTDS 1.5 beside the
// program; without it the program takes this system's (Debian 12: 1.3, without TDS 8.0 or
// another name to check). The shipped file is read for its version, not loaded.
bool programLibraryIsAtLeast15() {
    if (program().underWine()) {
        return true;
    }
    QString version;
    QFile shipped(QFileInfo(program().path).dir().filePath(QStringLiteral("libsybdb.so.5")));
    if (shipped.open(QIODevice::ReadOnly)) {
        static const QRegularExpression text(QStringLiteral("freetds v[0-9]+\\.[0-9]+"));
        version = text.match(QString::fromLatin1(shipped.readAll())).captured();
    } else {
        const DbLibrary& lib = DbLibrary::load(QString());
        version = QString::fromLatin1(lib.api().dbversion ? lib.api().dbversion() : "");
    }
    const QStringList parts = version.mid(version.lastIndexOf(u'v') + 1).split(u'.');
    return parts.size() >= 2 &&
           (parts[0].toInt() > 1 || (parts[0].toInt() == 1 && parts[1].toInt() >= 5));
}

// A stop during a batch whose reply streams (a statement loop answered DONEINPROC by
// DONEINPROC): the attention reaches the server within a second, the server cuts the batch, the
// log says so, the script stays unrecorded and the program ends within the close bound.
TEST_F(CliProcessTest, SignalWhileTheReplyStreamsCutsTheBatchAtOnce) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    // Strict encryption too, where the program's library has it: its TLS 1.3 records go
    // through the same read tap.
    for (const char* wire : {"plain", "encrypted", "strict"}) {
        SCOPED_TRACE(wire);
        const bool strict = std::strcmp(wire, "strict") == 0;
        const bool encrypted = std::strcmp(wire, "plain") != 0;
        if (strict && !programLibraryIsAtLeast15()) {
            continue;
        }
        TdsTestServer::Options options;
        options.streamMs = 20;
        options.encryption = encrypted && !strict ? TdsTestServer::Encryption::Required
                                                  : TdsTestServer::Encryption::NotSupported;
        options.strict = strict ? TdsTestServer::Strict::Forced : TdsTestServer::Strict::Off;
        const TdsTestServer streaming(options);
        Workspace w;
        const QStringList connection =
            strict
                ? w.secureConnection(streaming) +
                      QStringList{QStringLiteral("--encrypt"), QStringLiteral("strict"),
                                  QStringLiteral("--ca-file"), program().shown(streaming.caFile())}
                : w.defaultConnection(streaming);
        w.addSet(QStringLiteral("A"),
                 {{QStringLiteral("s1.sql"),
                   "create table tS (a int)\r\nGO\r\ninsert into tS values (1) "
                   "waitfor delay '00:00:20' insert into tS values (2)\r\n"},
                  {QStringLiteral("s2.sql"), "select 2\r\n"}});
        qint64 signalledAt = 0;
        QElapsedTimer sinceSignal;
        const Result result =
            run(QStringList{QStringLiteral("patch")} + connection + QStringList{"--yes"},
                streaming.options().password, [&](const QByteArray&, QProcess& p) {
                    if (signalledAt == 0 &&
                        hasBatch(streaming.batches(), QStringLiteral("insert into tS"))) {
                        QThread::msleep(500);
                        signalledAt = QDateTime::currentMSecsSinceEpoch();
                        sinceSignal.start();
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
        ASSERT_NE(signalledAt, 0) << result.describe();
        EXPECT_LT(sinceSignal.elapsed(), 10000) << "the program must end within the close bound";
        EXPECT_EQ(result.exitCode, 4) << result.describe();
        const auto attentions = attentionsOf(streaming);
        ASSERT_EQ(attentions.size(), 1u) << result.describe();
        EXPECT_TRUE(attentions[0].second);
        EXPECT_LT(attentions[0].first - signalledAt, 1000);
        EXPECT_TRUE(messages(result.outLines())
                        .contains(QStringLiteral("Exception: The run was stopped on request; the "
                                                 "running batch was cancelled")))
            << result.describe();
        const QStringList batches = streaming.batches();
        EXPECT_EQ(recordsOf(batches, QStringLiteral("s1.sql")), 0);
        EXPECT_FALSE(hasBatch(batches, QStringLiteral("select 2")));
        EXPECT_EQ(streaming.lastLogin().value("session_encrypted").toBool(), encrypted);
    }
}

// A stop that reaches the server after it completed the script's last batch, while the reply is
// still on its way: the batch is logged as completed, the script recorded in the same round trip
// as the session's restore, the run stops before the next script (exit 4), and the next run
// finds the script applied.
TEST_F(CliProcessTest, SignalAfterTheLastBatchCompletedRecordsTheScript) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TdsTestServer::Options options;
        options.replyDelayMs = 1200;
        options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                       : TdsTestServer::Encryption::NotSupported;
        const TdsTestServer late(options);
        Workspace w;
        w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "create table tDone (a int)\r\n"},
                                       {QStringLiteral("s2.sql"), "select 2\r\n"}});
        const QStringList args =
            QStringList{QStringLiteral("patch")} + w.defaultConnection(late) + QStringList{"--yes"};
        bool signalled = false;
        const Result stopped =
            run(args, late.options().password, [&](const QByteArray&, QProcess& p) {
                if (!signalled && hasBatch(late.batches(), QStringLiteral("create table tDone"))) {
                    QThread::msleep(300);
                    signalled = true;
                    kill(static_cast<pid_t>(p.processId()), SIGTERM);
                }
            });
        ASSERT_TRUE(signalled) << stopped.describe();
        EXPECT_EQ(stopped.exitCode, 4) << stopped.describe();
        const auto attentions = attentionsOf(late);
        ASSERT_EQ(attentions.size(), 1u) << stopped.describe();
        EXPECT_FALSE(attentions[0].second) << "the batch had ended at the server";
        EXPECT_FALSE(stopped.out.contains("cancelled")) << stopped.describe();
        EXPECT_TRUE(stopped.out.contains("stopped on request")) << stopped.describe();
        EXPECT_EQ(recordsOf(late.batches(), QStringLiteral("s1.sql")), 1) << stopped.describe();
        EXPECT_FALSE(hasBatch(late.batches(), QStringLiteral("select 2")));

        const Result again = run(args, late.options().password);
        EXPECT_EQ(again.exitCode, 0) << again.describe();
        EXPECT_EQ(late.batches().filter(QStringLiteral("create table tDone")).size(), 1)
            << "the script must not run twice";
        EXPECT_TRUE(again.out.contains("s1.sql j\xc3\xa1 executado em")) << again.describe();
    }
}

// --batch-timeout against a batch the server completed before the time-out's attention
// reached it: not a failed batch; against one still streaming, the server cuts it and it is
// counted as a failed batch (the script is then recorded with its failed batch, as any). On a
// plain session and on an encrypted one, where the client library sends the attention.
TEST_F(CliProcessTest, BatchTimeoutCountsOnlyABatchTheServerCut) {
    const struct {
        const char* name;
        int streamMs;
        int replyDelayMs;
        QByteArray script;
        int errors;
        int recorded;  // records of the script
    } cases[] = {
        {"completed, reply late", 0, 1500, "create table tT (a int)\r\n", 0, 1},
        {"streaming", 20, 0, "create table tT (a int) waitfor delay '00:00:06'\r\n", 1, 1},
    };
    for (const bool encrypted : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (encrypted ? ", encrypted" : ", plain"));
            TdsTestServer::Options options;
            options.streamMs = c.streamMs;
            options.replyDelayMs = c.replyDelayMs;
            options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                           : TdsTestServer::Encryption::NotSupported;
            const TdsTestServer target(options);
            Workspace w;
            w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), c.script}});
            const Result result =
                run(QStringList{QStringLiteral("patch")} + w.defaultConnection(target) +
                        QStringList{"--yes", "--batch-timeout", "1"},
                    target.options().password);
            EXPECT_EQ(target.lastLogin().value("session_encrypted").toBool(), encrypted);
            EXPECT_EQ(result.exitCode, c.errors == 0 ? 0 : 1) << result.describe();
            EXPECT_TRUE(
                messages(result.outLines())
                    .contains(QStringLiteral("Total de erros: ") + QString::number(c.errors)))
                << result.describe();
            EXPECT_EQ(result.out.contains("was cancelled"), c.errors == 1) << result.describe();
            EXPECT_EQ(recordsOf(target.batches(), QStringLiteral("s1.sql")), c.recorded);
            // The tool's own table checks at login run as scripts too and may draw attentions of
            // their own; only the script's batch may be cut.
            const auto attentions = attentionsOf(target);
            EXPECT_FALSE(attentions.empty()) << result.describe();
            EXPECT_EQ(std::count_if(attentions.begin(), attentions.end(),
                                    [](const auto& a) { return a.second; }),
                      c.errors);
        }
    }
}

// A second signal while the first one's cancel waits for a server that does not answer ends
// the process at once: stopped, and no log saved.
TEST_F(CliProcessTest, SecondSignalEndsTheProcessAtOnce) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), kLongScript}});
    int sent = 0;
    QElapsedTimer clock;
    const Result result = run(patchArgs(), password(), [&](const QByteArray&, QProcess& p) {
        if (sent == 0 && hasBatch(server.batches(), QStringLiteral("WAITFOR"))) {
            server.suspend();
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
            sent = 1;
            clock.start();
        } else if (sent == 1 && clock.elapsed() > 500) {
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
            sent = 2;
        }
    });
    server.resume();
    ASSERT_EQ(sent, 2) << result.describe();
    EXPECT_EQ(result.exitCode, 4) << result.describe();
    EXPECT_TRUE(savedLogPath(result.outLines()).isEmpty()) << result.describe();
    EXPECT_TRUE(logFiles().isEmpty());
}

// Before the run (here: a login the server does not answer) a signal ends the program as
// refused.
TEST_F(CliProcessTest, SignalBeforeTheRunEndsItAsRefused) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    server.suspend();
    QElapsedTimer clock;
    clock.start();
    bool sent = false;
    const Result result = run(patchArgs(), password(), [&](const QByteArray&, QProcess& p) {
        if (!sent && clock.elapsed() > 500) {
            sent = true;
            kill(static_cast<pid_t>(p.processId()), SIGTERM);
        }
    });
    server.resume();
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exitCode, 2) << result.describe();
    EXPECT_TRUE(logFiles().isEmpty());
}

// On a terminal Ctrl+C during a batch stops the run the same way, and the terminal keeps its
// echo.
TEST_F(CliProcessTest, CtrlCOnTheTerminalStopsTheRun) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), kLongScript}});
    const QByteArray prompt = "Password for quillmark on 127.0.0.1: ";
    const TerminalRun run =
        runOnTerminal(QStringList{QStringLiteral("patch")} + connection(server),
                      {{prompt, password().toUtf8() + "\n"},
                       {"[s/N] ", "s\n"},
                       {"[s/N] ", "s\n"},
                       {dir.path(QStringLiteral("A/s1.sql")).toUtf8(), "\x03"}});
    const std::string screen = run.screen.toStdString();
    EXPECT_EQ(run.exitCode, 4) << screen;
    EXPECT_TRUE(run.screen.contains("stopped on request")) << screen;
    EXPECT_TRUE(run.screen.contains("Log salvo em: ")) << screen;
    EXPECT_FALSE(run.screen.contains("FIM!")) << screen;
    EXPECT_EQ(logFiles().size(), 1);
    EXPECT_TRUE(run.echoAtEnd);
}

// Scripts are read as stored on every system: CR LF stays, a Ctrl-Z ends nothing, and the
// recorded fingerprint is the MD5 of the file's bytes, as this build computes it.

// The logins a server recorded; in a refused case only the program's probes (a name of no
// account, no password) may be among them, each one inside TLS.
std::vector<QJsonObject> loginsOf(const TdsTestServer& server) {
    return server.records(QStringLiteral("login"));
}

void expectNoCredentialsSent(const TdsTestServer& server) {
    for (const QJsonObject& login : loginsOf(server)) {
        EXPECT_NE(login.value("user").toString(), server.options().user);
        EXPECT_FALSE(login.value("password_sent").toBool());
        EXPECT_TRUE(login.value("login_encrypted").toBool()) << "a login record in clear";
    }
}

constexpr auto kTrustLine =
    "Atenção, o certificado do servidor não é verificado (confiar no certificado do servidor): "
    "a sessão é cifrada, mas o servidor pode não ser quem diz ser !";

// By default the session is encrypted: a server that cannot encrypt is refused before the login
// record goes out, which the server's record shows: one pre-login asking for encryption, no login.
TEST_F(CliProcessTest, DefaultRefusesAServerThatCannotEncryptBeforeTheLogin) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "print 'one'\r\n"}});
    const Result result = run(QStringList{QStringLiteral("patch")} + secureConnection(server) +
                                  QStringList{QStringLiteral("--yes")},
                              password());
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    // The Windows library's TLS does not tell the program that no handshake was tried.
    const QString says = program().underWine()
                             ? QStringLiteral("did not complete an encrypted session")
                             : QStringLiteral("cannot encrypt the session");
    EXPECT_TRUE(QString::fromUtf8(result.out + result.err).contains(says)) << result.describe();
    EXPECT_TRUE(loginsOf(server).empty()) << "a login record reached a server that cannot encrypt";
    int prelogins = 0;
    for (const QJsonObject& r : server.records(QStringLiteral("prelogin"))) {
        ++prelogins;
        EXPECT_EQ(r.value("client_encryption").toInt(), 1) << "ENCRYPT_ON asked";
        EXPECT_EQ(r.value("follows").toString(), QStringLiteral("refused"));
    }
    EXPECT_GE(prelogins, 1);
    EXPECT_TRUE(server.batches().isEmpty());
}

// The server's certificate, signed by a test authority for the names given, against what the
// operator chose: refused cases send no credentials, accepted ones run in TLS end to end.
TEST_F(CliProcessTest, ServerCertificateIsCheckedUnlessTrustedKnowingly) {
    const bool recent = programLibraryIsAtLeast15();
    struct Case {
        const char* name;
        QStringList certificateNames;
        bool giveCa;
        QStringList extra;
        int exitCode;
        const char* says;  // in the output; empty: nothing in particular
        bool trustLine;
    };
    const Case cases[] = {
        {"untrusted authority",
         {"localhost", "127.0.0.1"},
         false,
         {},
         3,
         "not signed by an authority this computer trusts",
         false},
        {"authority given with --ca-file", {"localhost", "127.0.0.1"}, true, {}, 0, "", false},
        {"trusted without checking",
         {"localhost", "127.0.0.1"},
         false,
         {"--trust-server-certificate"},
         0,
         "",
         true},
        {"certificate for another name",
         {"db.example.test"},
         true,
         {},
         3,
         "does not name 127.0.0.1",
         false},
        {"another name named with --host-name-in-certificate",
         {"db.example.test"},
         true,
         {"--host-name-in-certificate", "db.example.test"},
         recent ? 0 : 3,
         recent ? "" : "needs FreeTDS 1.5 or later",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificateNames = c.certificateNames;
        const TdsTestServer forcing(options);
        QStringList args =
            QStringList{QStringLiteral("status")} + secureConnection(forcing) + c.extra;
        if (c.giveCa) {
            args << QStringLiteral("--ca-file") << program().shown(forcing.caFile());
        }
        const Result result = run(args, forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.says))) << result.describe();
        EXPECT_EQ(messages(Result::lines(result.err)).contains(QString::fromUtf8(kTrustLine)),
                  c.trustLine)
            << result.describe();
        if (c.exitCode != 0) {
            expectNoCredentialsSent(forcing);
            EXPECT_TRUE(forcing.batches().isEmpty());
            continue;
        }
        const QJsonObject login = forcing.lastLogin();
        EXPECT_EQ(login.value("user").toString(), forcing.options().user);
        EXPECT_TRUE(login.value("accepted").toBool());
        EXPECT_TRUE(login.value("session_encrypted").toBool());
    }
}

// Each way a server's certificate or TLS falls short, made with openssl for the test: the
// refusal names the reason, the certificate and what fixes it, in one last line without the
// log's time, and nothing of the login leaves in a way that matters.
// The Windows library's TLS gives the program nothing of the handshake: there the refusals
// are only checked to happen, with nothing of the login sent, where its OpenSSL settings can
// express the minimum (not the extended key usage; the CN-only match is not told apart).
TEST_F(CliProcessTest, RefusedCertificateOrHandshakeIsNamedExactly) {
    const bool windows = program().underWine();
    using Cert = TdsTestServer::Certificate;
    using Offer = TdsTestServer::TlsOffer;
    auto certificate = [](auto change) {
        Cert c;
        change(c);
        return c;
    };
    struct Case {
        const char* name;
        Cert certificate;
        Offer offer;
        QStringList names;
        QString server;  // as given with --server
        int exitCode;
        QStringList says;  // in the last line of standard error (all of the log when accepted)
    };
    const QStringList usual{"localhost", "127.0.0.1"};
    const QString ip = QStringLiteral("127.0.0.1");
    const QString testCa = QStringLiteral("issuer \"O=Quillmark tests,CN=Quillmark Test CA\"");
    const Case cases[] = {
        {"expired",
         certificate([](Cert& c) { c.validFromDays = -10, c.validToDays = -1; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"expired on " + QDateTime::currentDateTimeUtc().addDays(-1).toString("yyyy-MM-dd"),
          "renew it", "subject \"CN=localhost\"", testCa}},
        {"not yet valid",
         certificate([](Cert& c) { c.validFromDays = 5, c.validToDays = 10; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"is not valid before " +
              QDateTime::currentDateTimeUtc().addDays(5).toString("yyyy-MM-dd"),
          "clock", testCa}},
        {"unknown authority",
         certificate([](Cert& c) { c.signedByTestAuthority = false; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"not signed by an authority this computer trusts", "--ca-file",
          "--trust-server-certificate", "issuer \"O=Quillmark tests,CN=Unknown Test CA\""}},
        {"another name",
         Cert(),
         Offer::Current,
         {"db.example.test", "db2.example.test"},
         ip,
         3,
         {"does not name 127.0.0.1", "it names db.example.test, db2.example.test",
          "--host-name-in-certificate", "subject \"CN=db.example.test\""}},
        {"RSA key of 1024 bits",
         certificate([](Cert& c) { c.keyBits = 1024; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"RSA key of 1024 bits", "2048"}},
        {"made for client authentication only",
         certificate([](Cert& c) { c.extendedKeyUsage = "clientAuth"; }),
         Offer::Current,
         usual,
         ip,
         3,
         {"not meant for server authentication", "lists only client authentication"}},
        {"TLS 1.0 alone",
         Cert(),
         Offer::Tls10Only,
         usual,
         ip,
         3,
         {"TLS handshake with the server", "offers no TLS 1.2 or later"}},
        {"RSA key exchange alone",
         Cert(),
         Offer::RsaKeyExchangeOnly,
         usual,
         ip,
         3,
         {"TLS handshake with the server", "forward-secret key exchange"}},
        {"its name in the CN alone",
         certificate([](Cert& c) { c.subjectAltName = false; }),
         Offer::Current,
         {"localhost"},
         QStringLiteral("localhost"),
         0,
         {"nomeia localhost apenas no CN (sem subjectAltName)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (windows && (c.exitCode == 0 || !c.certificate.extendedKeyUsage.startsWith("server"))) {
            continue;
        }
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificate = c.certificate;
        options.certificateNames = c.names;
        options.tlsOffer = c.offer;
        const TdsTestServer forcing(options);
        QStringList args =
            QStringList{QStringLiteral("status")} + secureConnection(forcing) +
            QStringList{QStringLiteral("--ca-file"), program().shown(forcing.caFile())};
        args[args.indexOf(QStringLiteral("--server")) + 1] = c.server;
        const Result result = run(args, forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QStringList err = Result::lines(result.err);
        const QString shown =
            c.exitCode == 0 ? QString::fromUtf8(result.err) : err.value(err.size() - 1);
        if (windows) {
            EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
                << result.describe();
            expectNoCredentialsSent(forcing);
            EXPECT_TRUE(forcing.batches().isEmpty());
            continue;
        }
        for (const QString& part : c.says) {
            EXPECT_TRUE(shown.contains(part)) << part.toStdString() << "\n" << result.describe();
        }
        if (c.exitCode == 0) {
            EXPECT_TRUE(forcing.lastLogin().value("session_encrypted").toBool());
            continue;
        }
        EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
            << "the message once, without the log's time or kind: " << shown.toStdString();
        EXPECT_EQ(messages(err).filter(QStringLiteral("EZSQLException: ") + shown.mid(25)).size(),
                  1)
            << "the log holds the same message once: " << result.describe();
        EXPECT_FALSE(shown.contains(QStringLiteral("cannot encrypt"))) << shown.toStdString();
        expectNoCredentialsSent(forcing);
        EXPECT_TRUE(loginsOf(forcing).empty()) << "the handshake's facts need no probe logins";
        EXPECT_TRUE(forcing.batches().isEmpty());
    }
}

// Trusting the certificate skips verifying it (its authority, names, dates and extended key
// usage), not the minimum of the channel and the key: a short RSA key, TLS 1.0 or a key exchange
// without forward secrecy are refused as without trust, with nothing of the login sent; a
// certificate made for client authentication only is taken.
TEST_F(CliProcessTest, UnderTrustTheChannelAndKeyMinimumsStillHold) {
    using Cert = TdsTestServer::Certificate;
    using Offer = TdsTestServer::TlsOffer;
    Cert weak;
    weak.keyBits = 1024;
    Cert clientOnly;
    clientOnly.extendedKeyUsage = "clientAuth";
    const struct {
        const char* name;
        Cert certificate;
        Offer offer;
        int exitCode;
        QStringList says;  // in the last line of standard error
    } cases[] = {
        {"RSA key of 1024 bits", weak, Offer::Current, 3, {"RSA key of 1024 bits", "2048"}},
        {"TLS 1.0 alone", Cert(), Offer::Tls10Only, 3, {"offers no TLS 1.2 or later"}},
        {"RSA key exchange alone",
         Cert(),
         Offer::RsaKeyExchangeOnly,
         3,
         {"forward-secret key exchange"}},
        {"made for client authentication only", clientOnly, Offer::Current, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        options.certificate = c.certificate;
        options.tlsOffer = c.offer;
        const TdsTestServer forcing(options);
        const Result result =
            run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                    QStringList{QStringLiteral("--trust-server-certificate")},
                forcing.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(QString::fromUtf8(kTrustLine)))
            << result.describe();
        if (c.exitCode == 0) {
            EXPECT_TRUE(forcing.lastLogin().value("session_encrypted").toBool());
            EXPECT_EQ(forcing.lastLogin().value("user").toString(), forcing.options().user);
            continue;
        }
        const QStringList err = Result::lines(result.err);
        const QString shown = err.value(err.size() - 1);
        EXPECT_TRUE(shown.startsWith(QStringLiteral("quillmark: login failed: The ")))
            << result.describe();
        // The Windows library's TLS tells the program nothing of the handshake.
        for (const QString& part : program().underWine() ? QStringList() : c.says) {
            EXPECT_TRUE(shown.contains(part)) << part.toStdString() << "\n" << result.describe();
        }
        EXPECT_TRUE(loginsOf(forcing).empty()) << "nothing of the login was sent";
        EXPECT_TRUE(forcing.batches().isEmpty());
    }
}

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

// An authority file that is a FIFO would wait for a writer for ever: it is refused at once.
TEST_F(CliProcessTest, AuthorityFileMustBeARegularFile) {
    if (program().underWine()) {
        GTEST_SKIP() << "no FIFOs on Windows";
    }
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Required;
    const TdsTestServer forcing(options);
    const QString fifo = dir.path(QStringLiteral("authority.fifo"));
    qm::test::makeFifo(fifo);
    const Result result = run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                                  QStringList{QStringLiteral("--ca-file"), fifo},
                              forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err).contains(QStringLiteral("is not a regular file")))
        << result.describe();
    EXPECT_TRUE(forcing.records().empty()) << "nothing may reach the server";
}

// Whether `bytes` holds nothing but TLS records from its first byte to its last: each a content
// type (20 to 23), a version 3.x, a length and that many bytes.
bool onlyTlsRecords(const QByteArray& bytes) {
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 5) {
            return false;
        }
        const auto type = static_cast<unsigned char>(bytes[pos]);
        if (type < 20 || type > 23 || bytes[pos + 1] != 3) {
            return false;
        }
        pos += 5 + (static_cast<unsigned char>(bytes[pos + 3]) << 8 |
                    static_cast<unsigned char>(bytes[pos + 4]));
    }
    return !bytes.isEmpty() && pos == bytes.size();
}

// Where the library cannot do strict encryption, the refusal comes before anything goes on the
// wire.
TEST_F(CliProcessTest, StrictEncryptionIsRefusedWhereTheLibraryCannotDoIt) {
    if (programLibraryIsAtLeast15()) {
        GTEST_SKIP() << "the program's client library does strict encryption";
    }
    TdsTestServer::Options options;
    options.strict = TdsTestServer::Strict::Forced;
    const TdsTestServer forcing(options);
    const Result result =
        run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                QStringList{QStringLiteral("--encrypt"), QStringLiteral("strict"),
                            QStringLiteral("--ca-file"), program().shown(forcing.caFile())},
            forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err)
                    .contains(QStringLiteral("Strict encryption (TDS 8.0) needs FreeTDS 1.5")))
        << result.describe();
    EXPECT_TRUE(forcing.records().empty()) << "nothing may reach the server";
}

// Strict encryption (TDS 8.0): TLS from the client's first byte, the pre-login inside it, the
// certificate always checked. Each case against a server that forces it, or one of an older
// kind; on the wire of an accepted login nothing but TLS records goes either way.
TEST_F(CliProcessTest, StrictEncryptionIsTlsFromTheFirstByte) {
    if (!programLibraryIsAtLeast15()) {
        GTEST_SKIP() << "the program's client library has no strict encryption";
    }
    using Strict = TdsTestServer::Strict;
    const QStringList usual{"localhost", "127.0.0.1"};
    struct Case {
        const char* name;
        Strict strict;
        QStringList certificateNames;
        QStringList extra;  // after --ca-file, unless it says otherwise
        bool giveCa;
        int exitCode;
        const char* says;  // in standard error; empty: nothing in particular
        bool anyRecord;    // whether anything may reach the server
    };
    const Case cases[] = {
        {"checked against the authority given", Strict::Forced, usual, {}, true, 0, "", true},
        {"trusted without a check",
         Strict::Forced,
         usual,
         {"--trust-server-certificate"},
         false,
         3,
         "Strict encryption (TDS 8.0) always checks the server's certificate",
         false},
        {"no authority that signed it",
         Strict::Forced,
         usual,
         {},
         false,
         3,
         "not signed by an authority this computer trusts",
         true},
        {"certificate for another name",
         Strict::Forced,
         {"db.example.test"},
         {},
         true,
         3,
         "does not name 127.0.0.1",
         true},
        {"the other name given",
         Strict::Forced,
         {"db.example.test"},
         {"--host-name-in-certificate", "db.example.test"},
         true,
         0,
         "",
         true},
        {"a server without TDS 8.0 (SQL Server 2019)",
         Strict::Off,
         usual,
         {},
         true,
         3,
         "a server without strict encryption (TDS 8.0, before SQL Server 2022)",
         true},
        {"a server that offers it beside TDS 7.x", Strict::Offered, usual, {}, true, 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TdsTestServer::Options options;
        options.strict = c.strict;
        if (c.strict == Strict::Off) {
            options.encryption = TdsTestServer::Encryption::Required;
        }
        options.certificateNames = c.certificateNames;
        const TdsTestServer target(options);
        const test::TdsRelay wire(target, test::TdsRelay::Attack::Capture);
        QStringList args{
            QStringLiteral("status"),    QStringLiteral("--server"),   wire.host(),
            QStringLiteral("--port"),    QString::number(wire.port()), QStringLiteral("--user"),
            target.options().user,       QStringLiteral("--dir"),      dir.path(),
            QStringLiteral("--encrypt"), QStringLiteral("strict")};
        if (c.giveCa) {
            args << QStringLiteral("--ca-file") << program().shown(target.caFile());
        }
        const Result result = run(args + c.extra, target.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(QString::fromUtf8(result.err).contains(QString::fromUtf8(c.says)))
            << result.describe();
        if (!c.anyRecord) {
            EXPECT_TRUE(target.records().empty()) << "nothing may reach the server";
            EXPECT_TRUE(wire.fromClient(1).isEmpty()) << "nothing may leave";
            continue;
        }
        // Every connection, the program's probes among them, starts with a TLS handshake.
        EXPECT_FALSE(wire.fromClient(1).isEmpty());
        for (int n = 1; !wire.fromClient(n).isEmpty(); ++n) {
            EXPECT_EQ(wire.fromClient(n).left(1), QByteArray("\x16")) << "connection " << n;
        }
        if (c.exitCode != 0) {
            expectNoCredentialsSent(target);
            EXPECT_TRUE(target.batches().isEmpty());
            continue;
        }
        const QJsonObject login = target.lastLogin();
        EXPECT_TRUE(login.value("accepted").toBool());
        EXPECT_TRUE(login.value("session_encrypted").toBool());
        const std::vector<QJsonObject> tls = target.records(QStringLiteral("tls"));
        ASSERT_EQ(tls.size(), 1u);
        EXPECT_EQ(tls[0].value("alpn").toString(), QStringLiteral("tds/8.0"));
        EXPECT_EQ(tls[0].value("protocol").toString(), QStringLiteral("TLSv1.3"));
        const std::vector<QJsonObject> prelogins = target.records(QStringLiteral("prelogin"));
        ASSERT_EQ(prelogins.size(), 1u);
        EXPECT_TRUE(prelogins[0].value("tds8").toBool()) << "the pre-login went inside TLS";
        EXPECT_TRUE(onlyTlsRecords(wire.fromClient(1)))
            << wire.fromClient(1).left(64).toHex().toStdString();
        EXPECT_TRUE(onlyTlsRecords(wire.fromServer(1)))
            << wire.fromServer(1).left(64).toHex().toStdString();
        EXPECT_FALSE(wire.fromClient(1).contains(target.options().user.toUtf8()));
    }
}

// A server that forces strict encryption ends the connection of a TDS 7.x client (its
// pre-login in clear), before any login; the program says what the server may want.
TEST_F(CliProcessTest, ServerForcingStrictEncryptionRefusesATds7Client) {
    TdsTestServer::Options options;
    options.strict = TdsTestServer::Strict::Forced;
    const TdsTestServer forcing(options);
    const Result result =
        run(QStringList{QStringLiteral("status")} + secureConnection(forcing) +
                QStringList{QStringLiteral("--ca-file"), program().shown(forcing.caFile())},
            forcing.options().password);
    EXPECT_EQ(result.exitCode, 3) << result.describe();
    EXPECT_TRUE(QString::fromUtf8(result.err)
                    .contains(QStringLiteral("a server that forces strict encryption (TDS 8.0) "
                                             "ends the connection of any client that does not "
                                             "use it")))
        << result.describe();
    EXPECT_TRUE(loginsOf(forcing).empty());
    const std::vector<QJsonObject> prelogins = forcing.records(QStringLiteral("prelogin"));
    ASSERT_FALSE(prelogins.empty());
    for (const QJsonObject& p : prelogins) {
        EXPECT_EQ(p.value("follows").toString(), QStringLiteral("refused"));
        EXPECT_FALSE(p.value("tds8").toBool());
    }
}

constexpr auto kPlainSessionLine = "Atenção, a sessão não é criptografada: ";

bool logHasLineStarting(const Result& result, const QString& start) {
    for (const QString& line : messages(Result::lines(result.out + result.err))) {
        if (line.startsWith(start)) {
            return true;
        }
    }
    return false;
}

// A server that encrypts when asked (SQL Server's default with a certificate), reached directly
// or through a man in the middle who turns the client's ENCRYPT_ON into ENCRYPT_OFF: the server
// then encrypts the login alone. Only optional encryption goes on with such a session, and says
// so; otherwise it is closed before its first batch.
TEST_F(CliProcessTest, SessionEncryptedForTheLoginOnlyIsRefusedUnlessOptional) {
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Off;
    const TdsTestServer target(options);
    const test::TdsRelay relay(target, test::TdsRelay::Attack::EncryptionOff);
    const QStringList toRelay{QStringLiteral("--server"), relay.host(), QStringLiteral("--port"),
                              QString::number(relay.port())};
    const QStringList toServer{QStringLiteral("--server"), target.host(), QStringLiteral("--port"),
                               QString::number(target.port())};
    const QStringList ca{QStringLiteral("--ca-file"), program().shown(target.caFile())};
    const QStringList trust{QStringLiteral("--trust-server-certificate")};
    const QStringList optional{QStringLiteral("--encrypt"), QStringLiteral("optional")};
    struct Case {
        const char* name;
        QStringList args;
        int clientSent;  // the ENCRYPTION value the server received
        bool wholeSession;
        int exitCode;
    };
    const Case cases[] = {
        {"direct, mandatory", toServer + ca, 1, true, 0},
        {"flipped, mandatory", toRelay + ca, 0, false, 3},
        {"flipped, mandatory, certificate trusted", toRelay + trust, 0, false, 3},
        {"flipped, optional", toRelay + ca + optional, 0, false, 0},
        {"direct, optional", toServer + ca + optional, 0, false, 0},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result =
            run(QStringList{QStringLiteral("status"), QStringLiteral("--user"),
                            target.options().user, QStringLiteral("--dir"), dir.path()} +
                    c.args,
                target.options().password);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const std::vector<QJsonObject> prelogins = target.records(QStringLiteral("prelogin"));
        const std::vector<QJsonObject> logins = target.records(QStringLiteral("login"));
        ASSERT_EQ(prelogins.size(), static_cast<size_t>(connections + 1)) << result.describe();
        ASSERT_EQ(logins.size(), static_cast<size_t>(connections + 1)) << result.describe();
        const QJsonObject& login = logins.back();
        const int conn = login.value("conn").toInt();
        ++connections;
        EXPECT_EQ(prelogins.back().value("client_encryption").toInt(), c.clientSent);
        EXPECT_TRUE(login.value("login_encrypted").toBool()) << "the password in clear";
        EXPECT_EQ(login.value("session_encrypted").toBool(), c.wholeSession);
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_EQ(logHasLineStarting(result, QString::fromUtf8(kPlainSessionLine)),
                  !c.wholeSession && c.exitCode == 0)
            << result.describe();
        if (c.exitCode != 0) {
            EXPECT_TRUE(
                all.contains(QStringLiteral("encrypted only the login and not the "
                                            "session")))
                << result.describe();
            EXPECT_EQ(target.requestCount(conn), 0) << "a batch crossed in clear";
        } else {
            EXPECT_GT(target.requestCount(conn), 0);
        }
    }
}

// A server that accepts the connection and never answers, or a link dropped when the TLS
// handshake starts: the login, probes included, ends within its time-out and says what
// happened, never that the server cannot encrypt.
TEST_F(CliProcessTest, SilentOrDroppedServerIsReportedAsSuchWithinTheLoginTimeOut) {
    TdsTestServer::Options options;
    options.encryption = TdsTestServer::Encryption::Required;
    TdsTestServer silent(options);
    silent.suspend();
    const TdsTestServer target(options);
    const test::TdsRelay dropping(target, test::TdsRelay::Attack::DropAtHandshake);
    const test::TdsRelay resetting(target, test::TdsRelay::Attack::ResetAtHandshake);
    struct Case {
        const char* name;
        int port;
        const char* says;
    };
    const Case cases[] = {
        {"never answers", silent.port(), "did not answer the login within 10 seconds"},
        {"dropped at the TLS handshake", dropping.port(), "was lost during the login"},
        {"reset at the TLS handshake", resetting.port(), "was lost during the login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset leaves the library nothing but "connection failed"; only the handshake's own
        // end tells it apart, which this system's TLS library shows and the Windows build's not.
        if (program().underWine() && c.port == resetting.port()) {
            continue;
        }
        QElapsedTimer clock;
        clock.start();
        const Result result =
            run({QStringLiteral("status"), QStringLiteral("--server"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("--port"), QString::number(c.port), QStringLiteral("--user"),
                 options.user, QStringLiteral("--dir"), dir.path()},
                options.password);
        const qint64 took = clock.elapsed();
        EXPECT_EQ(result.exitCode, 3) << result.describe();
        const QString all = QString::fromUtf8(result.out + result.err);
        EXPECT_TRUE(all.contains(QString::fromUtf8(c.says))) << result.describe();
        EXPECT_FALSE(all.contains(QStringLiteral("cannot encrypt"))) << result.describe();
        EXPECT_FALSE(all.contains(QStringLiteral("optional"))) << result.describe();
        // The login's own time-out and the program's start, with room for a loaded machine;
        // one more probe's time-out would pass it.
        EXPECT_LT(took, 18000) << "the login outlasted its time-out";
    }
    silent.resume();
    EXPECT_TRUE(target.records(QStringLiteral("login")).empty()) << "a login through the drop";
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

// status reads the tracking table and prints each script's state; it sends the server nothing
// but reads after its login.
TEST_F(CliProcessTest, StatusPrintsEachScriptsStateAndChangesNothing) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                 {QStringLiteral("s2.sql"), "select 2\r\n"}});
    ASSERT_EQ(patch().exitCode, 0);
    const QString appliedAt = [&] {
        for (const QString& line : messages(patch().outLines())) {
            if (line.startsWith(QStringLiteral("Patch: s1.sql já executado em: "))) {
                return line.mid(31);
            }
        }
        return QString();
    }();
    ASSERT_FALSE(appliedAt.isEmpty());
    dir.write(QStringLiteral("A/s2.sql"), "select 22\r\n");
    dir.write(QStringLiteral("A.patch"), "s1.sql\r\ns2.sql\r\ns3.sql\r\ns4.sql\r\n");
    dir.write(QStringLiteral("A/s3.sql"), "select 3\r\n");
    dir.write(QStringLiteral("B.patch"), "it's.sql\r\n");
    dir.write(QStringLiteral("B/it's.sql"), "select 4\r\n");

    const qsizetype before = server.batches().size();
    const QStringList logsBefore = logFiles();
    const Result text = run(QStringList{QStringLiteral("status")} + connection(server), password());
    ASSERT_EQ(text.exitCode, 0) << text.describe();
    // The time in ISO 8601, the same moment the run log gave in the regional form.
    const QStringList textLines = text.outLines();
    ASSERT_FALSE(textLines.isEmpty()) << text.describe();
    const QString iso = textLines[0].section(u'\t', 3);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(iso)
                    .hasMatch())
        << iso.toStdString();
    const QDateTime at = QDateTime::fromString(iso, Qt::ISODate);
    // A program under wine has regional settings of its own.
    if (!program().underWine()) {
        EXPECT_TRUE(
            appliedAt.startsWith(QLocale::system().toString(at.date(), QLocale::ShortFormat)))
            << appliedAt.toStdString();
    }
    EXPECT_TRUE(appliedAt.contains(at.time().toString(QStringLiteral("mm:ss"))))
        << appliedAt.toStdString();
    EXPECT_EQ(text.outLines(),
              (QStringList{
                  QStringLiteral("applied\tA\ts1.sql\t") + iso,
                  QStringLiteral("changed\tA\ts2.sql"), QStringLiteral("new\tA\ts3.sql"),
                  QStringLiteral("missing\tA\ts4.sql"), QStringLiteral("new\tB\tit's.sql"),
                  QStringLiteral(
                      "summary\tapplied=1\tchanged=1\tnew=2\tmissing=1\tto_run=3\tunrecordable=0\t"
                      "undecodable=0\tinterrupted=0\trunning=0")}))
        << text.describe();
    EXPECT_TRUE(text.err.contains("Login OK!")) << "the log goes to standard error";

    // After the login's table check, nothing but reads (and the logout's guard).
    const QStringList sent = server.batches().mid(before);
    qsizetype check = sent.size() - 1;
    while (check >= 0 && !sent[check].contains(QStringLiteral("IF NOT EXISTS"))) {
        --check;
    }
    ASSERT_GE(check, 0) << sent.join(u'\n').toStdString();
    for (const QString& batch : sent.mid(check + 1)) {
        EXPECT_TRUE(batch.startsWith(QStringLiteral("select ")) ||
                    batch.startsWith(QStringLiteral("if @@trancount > 0 rollback")))
            << batch.toStdString();
    }
    EXPECT_EQ(logFiles(), logsBefore) << "status saves no log";

    const Result json =
        run(QStringList{QStringLiteral("status"), QStringLiteral("--json")} + connection(server),
            password());
    ASSERT_EQ(json.exitCode, 0) << json.describe();
    const QJsonObject document = QJsonDocument::fromJson(json.out).object();
    const QJsonArray scripts = document.value(QStringLiteral("scripts")).toArray();
    ASSERT_EQ(scripts.size(), 5) << json.describe();
    EXPECT_EQ(scripts[0].toObject(),
              (QJsonObject{{QStringLiteral("state"), QStringLiteral("applied")},
                           {QStringLiteral("set"), QStringLiteral("A")},
                           {QStringLiteral("script"), QStringLiteral("s1.sql")},
                           {QStringLiteral("appliedAt"), iso}}));
    EXPECT_EQ(scripts[4].toObject().value(QStringLiteral("script")).toString(),
              QStringLiteral("it's.sql"));
    EXPECT_EQ(document.value(QStringLiteral("summary")).toObject(),
              (QJsonObject{{QStringLiteral("applied"), 1},
                           {QStringLiteral("changed"), 1},
                           {QStringLiteral("new"), 2},
                           {QStringLiteral("missing"), 1},
                           {QStringLiteral("toRun"), 3},
                           {QStringLiteral("unrecordable"), 0},
                           {QStringLiteral("undecodable"), 0},
                           {QStringLiteral("interrupted"), 0},
                           {QStringLiteral("running"), 0}}));
    EXPECT_EQ(document.value(QStringLiteral("release")).toInt(), 7);
    EXPECT_EQ(document.value(QStringLiteral("databaseRelease")).toInt(), 7);
}

// patch --json: the log on standard error, and standard output one document and nothing else.
QJsonObject patchDocument(const Result& result) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(result.out, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << result.describe();
    return document.object();
}

QStringList field(const QJsonArray& scripts, const char* name) {
    QStringList values;
    for (const QJsonValue& s : scripts) {
        const QJsonValue v = s.toObject().value(QString::fromUtf8(name));
        values << (v.isDouble() ? QString::number(v.toInt()) : v.toString(QStringLiteral("null")));
    }
    return values;
}

// Each listed script with its state before the run and what the run did with it, the totals
// and the release before and after, as the tracking tables now hold them.
TEST_F(CliProcessTest, PatchJsonReportsEachScriptOfTheRun) {
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    ASSERT_EQ(patch().exitCode, 0);
    dir.write(QStringLiteral("patch.ver"), "9\r\n");
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "select 1\r\n"},
            {QStringLiteral("s2.sql"), "print 'first'\r\nprint 'second'\r\nGO\r\nno statement\r\n"},
            {QStringLiteral("s3.sql"), "begin tran\r\nselect 3\r\n"},
            {QStringLiteral("s4.sql"), "select 4\r\n"}});
    const QStringList json{QStringLiteral("--yes"), QStringLiteral("--json")};
    const Result result = patch(json);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const QJsonObject doc = patchDocument(result);
    const QJsonArray scripts = doc.value(QStringLiteral("scripts")).toArray();
    EXPECT_EQ(field(scripts, "script"), (QStringList{"s1.sql", "s2.sql", "s3.sql", "s4.sql"}));
    EXPECT_EQ(field(scripts, "before"), (QStringList{"applied", "new", "new", "new"}));
    EXPECT_EQ(field(scripts, "result"),
              (QStringList{"alreadyApplied", "applied", "unrecorded", "applied"}));
    EXPECT_EQ(field(scripts, "failedBatches"), (QStringList{"0", "1", "1", "0"}));
    EXPECT_EQ(field(scripts, "reason"),
              (QStringList{"null", "null", "leftTransactionOpen", "null"}));
    EXPECT_EQ(field(scripts, "lastMessage"), (QStringList{"null", "second", "null", "null"}));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(scripts[0].toObject().value(QStringLiteral("appliedAt")).toString())
                    .hasMatch());
    EXPECT_EQ(doc.value(QStringLiteral("totals")).toObject(),
              (QJsonObject{{QStringLiteral("scripts"), 4},
                           {QStringLiteral("applied"), 2},
                           {QStringLiteral("alreadyApplied"), 1},
                           {QStringLiteral("unrecorded"), 1},
                           {QStringLiteral("interrupted"), 0},
                           {QStringLiteral("notRun"), 0},
                           {QStringLiteral("unknown"), 0},
                           {QStringLiteral("failedBatches"), 2}}));
    for (const auto& [key, value] : std::vector<std::pair<const char*, QJsonValue>>{
             {"server", server.host()},
             {"database", QStringLiteral("dbVantorel")},
             {"release", 9},
             {"releaseBefore", 7},
             {"releaseAfter", 9},
             {"versionRecorded", true},
             {"changed", true},
             {"outcome", QStringLiteral("finished")},
             {"reason", QStringLiteral("failedBatches")},
             {"message", QStringLiteral("Total de erros: 2")},
             {"exitCode", 1},
             {"exitMeaning", QStringLiteral("finished with failed batches")}}) {
        EXPECT_EQ(doc.value(QString::fromUtf8(key)), value) << key;
    }
    const QString logFile = doc.value(QStringLiteral("logFile")).toString();
    EXPECT_EQ(logFile, savedLogPath(Result::lines(result.err))) << "the log goes to standard error";
    EXPECT_TRUE(readFile(program().onHost(logFile)).contains("Total de erros: 2"));
    EXPECT_LE(doc.value(QStringLiteral("startedAt")).toString(),
              doc.value(QStringLiteral("endedAt")).toString());
    EXPECT_EQ(Observer(server).scriptNames(), (QStringList{"s1.sql", "s2.sql", "s4.sql"}));

    // Nothing left to run: the version is recorded again, but nothing changed.
    dir.write(QStringLiteral("A.patch"), "s1.sql\r\ns2.sql\r\ns4.sql\r\n");
    const QJsonObject again = patchDocument(patch(json));
    EXPECT_EQ(field(again.value(QStringLiteral("scripts")).toArray(), "result"),
              (QStringList{"alreadyApplied", "alreadyApplied", "alreadyApplied"}));
    EXPECT_EQ(again.value(QStringLiteral("releaseBefore")), QJsonValue(9));
    EXPECT_EQ(again.value(QStringLiteral("changed")), QJsonValue(false));
}

// Every outcome ends with the document, saying why, with no script run that was not.
TEST_F(CliProcessTest, PatchJsonReportsRefusalsLoginFailuresAndStops) {
    struct Case {
        const char* name;
        std::optional<QString> password;  // nullopt: none at all
        bool holdLock;
        bool signalDuringS2;
        int exitCode;
        const char* outcome;
        const char* reason;
        QStringList before;
        QStringList results;
        QByteArray s2 = kLongScript;
    };
    const QStringList news{"new", "new", "new"};
    const QStringList notRun{"notRun", "notRun", "notRun"};
    const QStringList unknown{"null", "null", "null"};
    const std::vector<Case> cases{
        {"run lock held", QStringLiteral("Qm-test-7"), true, false, 2, "refused", "lockHeld", news,
         notRun},
        {"wrong password", QStringLiteral("wrong"), false, false, 3, "loginFailed", "loginFailed",
         unknown, notRun},
        // Refused before the program folder is read: no script listed.
        {"no password", std::nullopt, false, false, 2, "refused", "noPassword", {}, {}},
        // Its work was all in the transaction the stop rolled back: nothing of it stays.
        {"signal during a script",
         QStringLiteral("Qm-test-7"),
         false,
         true,
         4,
         "stopped",
         "signal",
         news,
         {"applied", "unrecorded", "notRun"}},
        {"signal during a script that committed a batch",
         QStringLiteral("Qm-test-7"),
         false,
         true,
         4,
         "stopped",
         "signal",
         news,
         {"applied", "interrupted", "notRun"},
         "create table tStopped (a int)\r\nGO\r\nWAITFOR DELAY '00:00:30'\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signalDuringS2 && program().underWine()) {
            continue;  // POSIX signals reach a program under wine as console events
        }
        Workspace t;
        t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), c.s2},
                                       {QStringLiteral("s3.sql"), "select 3\r\n"}});
        std::optional<Observer> holder;
        std::optional<PatchLock> lock;
        if (c.holdLock) {
            holder.emplace(t.server);
            lock.emplace(holder->connection());
            ASSERT_TRUE(lock->acquire());
        }
        bool sent = false;
        const Result result = run(t.patchArgs({QStringLiteral("--yes"), QStringLiteral("--json")}),
                                  c.password, [&](const QByteArray&, QProcess& p) {
                                      if (c.signalDuringS2 && !sent &&
                                          hasBatch(t.server.batches(), QStringLiteral("WAITFOR"))) {
                                          sent = true;
                                          kill(static_cast<pid_t>(p.processId()), SIGTERM);
                                      }
                                  });
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        const QJsonObject doc = patchDocument(result);
        EXPECT_EQ(doc.value(QStringLiteral("exitCode")).toInt(), c.exitCode);
        EXPECT_EQ(doc.value(QStringLiteral("outcome")).toString(), QString::fromUtf8(c.outcome));
        EXPECT_EQ(doc.value(QStringLiteral("reason")).toString(), QString::fromUtf8(c.reason));
        EXPECT_FALSE(doc.value(QStringLiteral("message")).toString().isEmpty());
        const QJsonArray scripts = doc.value(QStringLiteral("scripts")).toArray();
        EXPECT_EQ(field(scripts, "before"), c.before);
        EXPECT_EQ(field(scripts, "result"), c.results);
        EXPECT_EQ(doc.value(QStringLiteral("versionRecorded")), QJsonValue(false));
        EXPECT_EQ(doc.value(QStringLiteral("releaseAfter")),
                  doc.value(QStringLiteral("releaseBefore")));
        const int applied = static_cast<int>(c.results.count(QStringLiteral("applied")));
        EXPECT_EQ(doc.value(QStringLiteral("changed")), QJsonValue(applied > 0));
        // Only what the document calls applied is recorded.
        if (c.password == t.password()) {
            EXPECT_EQ(Observer(t.server).scriptNames().size(), applied);
        }
        // A run that got as far as its lock saves its log; the document names it.
        const QString logFile = doc.value(QStringLiteral("logFile")).toString();
        EXPECT_EQ(logFile, savedLogPath(Result::lines(result.err)));
        EXPECT_EQ(!logFile.isEmpty(), c.signalDuringS2) << result.describe();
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

// The commands that need no server.
TEST_F(CliProcessTest, HelpVersionAndBadArguments) {
    dir.write(QStringLiteral("patch.ver"), "012022\r\n");
    dir.write(QStringLiteral("empty/list.txt"), "");
    // A file error names the file its message leaves out.
    const QByteArray missingVersionFile =
        program().shown(dir.path(QStringLiteral("empty/patch.ver"))).toUtf8() +
        ": EInOutError: File not found\n";
    struct Case {
        QStringList args;
        int exitCode;
        const char* outContains;
        const char* errContains;
    };
    const std::vector<Case> cases{
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path()},
         0,
         "Quillmark 3.1\nPatch 012022\n",
         ""},
        {{QStringLiteral("--help")}, 0, "quillmark patch", ""},
        {{QStringLiteral("--help")}, 0, "unrecordable, undecodable", ""},
        // The Windows console program has no window to open: it shows its usage.
        program().underWine()
            ? Case{{}, 0, "quillmark patch", ""}
            : Case{{}, 2, "", "no display to open the window on; use 'quillmark --help'"},
        {{QStringLiteral("patch"), QStringLiteral("--help")}, 0, "Exit codes", ""},
        {{QStringLiteral("deploy")}, 2, "", "unknown command"},
        {{QStringLiteral("patch"), QStringLiteral("--server"), QStringLiteral("h")},
         2,
         "",
         "--user NAME or --windows-auth"},
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path(QStringLiteral("none"))},
         2,
         "",
         "no such directory"},
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path(QStringLiteral("empty"))},
         2,
         "",
         missingVersionFile.constData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Result result = run(c.args, std::nullopt);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(result.out.contains(c.outContains)) << result.describe();
        EXPECT_TRUE(result.err.contains(c.errContains)) << result.describe();
    }
}

// patch --json keeps its promise of one document also when the arguments are refused; other
// commands, and patch without --json, print nothing on standard output then.
TEST_F(CliProcessTest, PatchJsonReportsRefusedArguments) {
    struct Case {
        QStringList args;
        const char* message;  // in the document, and on standard error; empty: no document
        const char* server;
    };
    const QString json = QStringLiteral("--json");
    const std::vector<Case> cases{
        {{"patch", json, "--server", "db01"}, "give either --user NAME or --windows-auth", "db01"},
        {{"patch", "--server", "db01", "--user", "u", "--port", "0", json},
         "--port needs a number from 1 to 65535",
         "db01"},
        {{"patch", "--server", "db01", "--bogus", json}, "unknown option --bogus", "db01"},
        {{"patch", json, "--user", "u", "--password", "secret"}, "--password is not accepted", ""},
        {{"patch", "--server", "db01"}, "", ""},
        {{"status", json, "--server", "db01"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Result result = run(c.args, std::nullopt);
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        if (*c.message == 0) {
            EXPECT_TRUE(result.out.isEmpty()) << result.describe();
            continue;
        }
        EXPECT_TRUE(result.err.contains(c.message)) << result.describe();
        const QJsonObject doc = patchDocument(result);
        EXPECT_EQ(doc.value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        EXPECT_EQ(doc.value(QStringLiteral("reason")).toString(), QStringLiteral("badArguments"));
        EXPECT_TRUE(doc.value(QStringLiteral("message"))
                        .toString()
                        .startsWith(QString::fromUtf8(c.message)));
        EXPECT_EQ(doc.value(QStringLiteral("exitCode")).toInt(), 2);
        EXPECT_EQ(doc.value(QStringLiteral("server")).toString(), QString::fromUtf8(c.server));
        EXPECT_EQ(doc.value(QStringLiteral("scripts")).toArray().size(), 0);
        EXPECT_TRUE(doc.value(QStringLiteral("logFile")).isNull());
        EXPECT_FALSE(result.out.contains("secret"));
    }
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

// The rows of a dbVantorel table as the test server's state file keeps them, by column name.
std::vector<QJsonObject> stateRows(const QString& stateFile, const QString& table) {
    std::vector<QJsonObject> rows;
    const QJsonDocument state = QJsonDocument::fromJson(readFile(stateFile));
    for (const QJsonValue db : state.object().value(QStringLiteral("databases")).toArray()) {
        if (db[QStringLiteral("name")].toString() != QStringLiteral("dbVantorel")) {
            continue;
        }
        for (const QJsonValue object : db[QStringLiteral("objects")].toArray()) {
            if (object[QStringLiteral("name")].toString() != table) {
                continue;
            }
            const QJsonArray columns = object[QStringLiteral("columns")].toArray();
            for (const QJsonValue row : object[QStringLiteral("rows")].toArray()) {
                QJsonObject named;
                for (qsizetype c = 0; c < columns.size(); ++c) {
                    named.insert(columns[c][QStringLiteral("name")].toString(), row[c]);
                }
                rows.push_back(named);
            }
        }
    }
    return rows;
}

// The journal rows that are still open.
std::vector<QJsonObject> openJournalRows(const QString& stateFile) {
    std::vector<QJsonObject> open;
    for (const QJsonObject& row : stateRows(stateFile, QStringLiteral("tPatchJournal"))) {
        if (row.value(QStringLiteral("closed")).isNull()) {
            open.push_back(row);
        }
    }
    return open;
}

QStringList columnOf(const std::vector<QJsonObject>& rows, const char* column) {
    QStringList values;
    for (const QJsonObject& row : rows) {
        values << row.value(QString::fromUtf8(column)).toVariant().toString();
    }
    return values;
}

// Waits until the server saw every connection end (the killed client's session with it).
void waitForDisconnects(const TdsTestServer& server) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        int logins = 0;
        int gone = 0;
        for (const QJsonObject& r : server.records()) {
            logins += r.value(QStringLiteral("event")) == QStringLiteral("login");
            gone += r.value(QStringLiteral("event")) == QStringLiteral("disconnect");
        }
        if (gone >= logins) {
            return;
        }
        QThread::msleep(50);
    }
    ADD_FAILURE() << "the server still holds a session of the killed client";
}

// A database server whose rows outlive it, in the workspace's folder.
TdsTestServer::Options keptState(const TempFolder& dir) {
    TdsTestServer::Options options;
    options.stateFile = dir.path(QStringLiteral("state.json"));
    return options;
}

// A server whose state starts empty each time, on the plain or the encrypted wire.
TdsTestServer::Options freshState(const TempFolder& dir, bool encrypted) {
    TdsTestServer::Options options = keptState(dir);
    options.encryption =
        encrypted ? TdsTestServer::Encryption::Required : TdsTestServer::Encryption::NotSupported;
    QFile::remove(options.stateFile);
    return options;
}

const QProcessEnvironment& operatorAccount() {
    static const QProcessEnvironment env = [] {
        QProcessEnvironment e;
        e.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("WS-TESTE"));
        e.insert(QStringLiteral("USERNAME"), QStringLiteral("ana"));
        return e;
    }();
    return env;
}

// The client killed (SIGKILL) during a script's second batch, after its first committed: the
// script's journal row stays open, status says interrupted, the next run refuses naming it and
// runs nothing, and --rerun-interrupted runs it, records it and closes the row.
TEST_F(CliProcessTest, KilledClientLeavesTheScriptInterruptedUntilTheOperatorDecides) {
    if (program().underWine()) {
        GTEST_SKIP() << "the process under wine is the launcher's, not the program's";
    }
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "create table tK (n int null)\r\n"},
                                 {QStringLiteral("s2.sql"),
                                  "insert into tK (n) values (1)\r\nGO\r\n"
                                  "if (select count(*) from tK) < 2 waitfor delay '00:00:30'\r\n"},
                                 {QStringLiteral("s3.sql"), "select 3\r\n"}});
    const QStringList patchArgs = QStringList{QStringLiteral("patch")} + connection(db);
    bool killed = false;
    const Result first = run(
        patchArgs + QStringList{QStringLiteral("--yes")}, password(),
        [&](const QByteArray&, QProcess& p) {
            if (!killed && hasBatch(db.batches(), QStringLiteral("if (select count(*)"))) {
                killed = true;
                kill(static_cast<pid_t>(p.processId()), SIGKILL);
            }
        },
        {}, operatorAccount());
    ASSERT_TRUE(killed) << first.describe();
    waitForDisconnects(db);
    EXPECT_EQ(stateRows(state, QStringLiteral("tK")).size(), 1u);
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tQuillmark")), "patchfile"),
              QStringList{QStringLiteral("s1.sql")});
    const std::vector<QJsonObject> open = openJournalRows(state);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(open[0].value(QStringLiteral("md5")).toString(),
              FileMD5(dir.path(QStringLiteral("A/s2.sql"))));
    EXPECT_EQ(open[0].value(QStringLiteral("workstation")).toString(), QStringLiteral("WS-TESTE"));
    EXPECT_EQ(open[0].value(QStringLiteral("account")).toString(), QStringLiteral("ana"));
    const QString logFile = open[0].value(QStringLiteral("logfile")).toString();
    EXPECT_TRUE(logFile.startsWith(program().shown(dir.path(QStringLiteral("logs/127.0.0.1_")))))
        << logFile.toStdString();

    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    ASSERT_EQ(status.exitCode, 0) << status.describe();
    const QStringList lines = status.outLines();
    ASSERT_EQ(lines.size(), 4) << status.describe();
    const QStringList fields = lines[1].split(u'\t');
    ASSERT_EQ(fields.size(), 7) << lines[1].toStdString();
    EXPECT_EQ(fields.mid(0, 3), (QStringList{QStringLiteral("interrupted"), QStringLiteral("A"),
                                             QStringLiteral("s2.sql")}));
    EXPECT_TRUE(QDateTime::fromString(fields[3], Qt::ISODate).isValid()) << fields[3].toStdString();
    EXPECT_EQ(fields.mid(4),
              (QStringList{QStringLiteral("WS-TESTE"), QStringLiteral("ana"), logFile}));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("\tinterrupted=1\trunning=0")))
        << lines[3].toStdString();
    const Result json = run(QStringList{QStringLiteral("status")} + connection(db) +
                                QStringList{QStringLiteral("--json")},
                            password());
    const QJsonObject s2 =
        QJsonDocument::fromJson(json.out)[QStringLiteral("scripts")][1].toObject();
    EXPECT_EQ(s2.value(QStringLiteral("state")).toString(), QStringLiteral("interrupted"));
    EXPECT_EQ(s2.value(QStringLiteral("interruptedAt")).toString(), fields[3]);
    EXPECT_EQ(s2.value(QStringLiteral("workstation")).toString(), QStringLiteral("WS-TESTE"));
    EXPECT_EQ(s2.value(QStringLiteral("log")).toString(), logFile);

    // --yes alone does not answer the question: refused before any confirmation, nothing run.
    const qsizetype before = db.batches().size();
    const Result refused = run(patchArgs + QStringList{QStringLiteral("--yes")}, password());
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    const QStringList errLines = Result::lines(refused.err);
    EXPECT_FALSE(refused.err.contains("[s/N]")) << refused.describe();
    EXPECT_TRUE(errLines.contains(QStringLiteral("A\\s2.sql"))) << refused.describe();
    EXPECT_TRUE(errLines.contains(QStringLiteral("Executar novamente ?"))) << refused.describe();
    ASSERT_FALSE(errLines.isEmpty());
    EXPECT_TRUE(errLines.last().startsWith(
        QStringLiteral("Refused: a script was interrupted in an earlier run;")))
        << refused.describe();
    EXPECT_TRUE(refused.err.contains("--rerun-interrupted")) << refused.describe();
    EXPECT_TRUE(messages(refused.outLines())
                    .contains(QStringLiteral("Patch cancelado: existe script interrompido.")))
        << refused.describe();
    EXPECT_FALSE(hasBatch(db.batches().mid(before), QStringLiteral("insert into tK")));
    EXPECT_FALSE(hasBatch(db.batches().mid(before), QStringLiteral("select 3")));
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result rerun =
        run(patchArgs + QStringList{QStringLiteral("--yes"), QStringLiteral("--rerun-interrupted")},
            password());
    EXPECT_EQ(rerun.exitCode, 0) << rerun.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tK")).size(), 2u) << "the operator's choice";
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tQuillmark")), "patchfile"),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql"),
                           QStringLiteral("s3.sql")}));
    EXPECT_TRUE(openJournalRows(state).empty());
}

// A stop (SIGTERM) or a time-out in a script, plain and encrypted, and what its row says after:
// closed, and the next run runs the script without asking, only when nothing of it stays in the
// database: what it sent before its transaction only set session options, and the server's
// replies showed that transaction open to the rollback. Anything committed on the way (before
// BEGIN TRAN, or a COMMIT and a new transaction) leaves the row open.
TEST_F(CliProcessTest, AStoppedScriptWhoseWorkWasAllRolledBackIsNotInterrupted) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    struct Case {
        const char* name;
        QByteArray script;
        bool timeOut;  // --batch-timeout 1 instead of a stop
        int rowsLeft;  // tW rows committed before the cut
        bool interrupted;
    };
    const QByteArray wait = "waitfor delay '00:00:20'\r\n";
    const std::vector<Case> cases = {
        {"options, then a transaction",
         "set nocount on\r\nset xact_abort off\r\nGO\r\n-- the work\r\nbegin tran\r\n"
         "insert into tW values (1)\r\n" +
             wait + "commit\r\n",
         false, 0, false},
        {"a transaction over batches with rows between",
         "begin transaction\r\ninsert into tW values (1)\r\nGO\r\nselect * from tW\r\nGO\r\n" +
             wait + "commit\r\n",
         false, 0, false},
        {"timed out, the script goes on and leaves the transaction open",
         "begin tran\r\ninsert into tW values (1)\r\n" + wait + "GO\r\nselect 1\r\n", true, 0,
         false},
        {"a statement before BEGIN TRAN",
         "insert into tW values (1)\r\nbegin tran\r\ninsert into tW values (2)\r\n" + wait +
             "commit\r\n",
         false, 1, true},
        {"a commit, then another transaction",
         "begin tran\r\ninsert into tW values (1)\r\ncommit\r\nbegin tran\r\n"
         "insert into tW values (2)\r\n" +
             wait + "commit\r\n",
         false, 1, true},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted: " : "plain: ") + c.name);
            const TdsTestServer::Options options = freshState(dir, encrypted);
            TdsTestServer db(options);
            Workspace w;
            w.addSet(QStringLiteral("A"),
                     {{QStringLiteral("s1.sql"), "create table tW (n int)\r\n"},
                      {QStringLiteral("s2.sql"), c.script}});
            QStringList args = QStringList{QStringLiteral("patch")} + w.defaultConnection(db) +
                               QStringList{QStringLiteral("--yes")};
            if (c.timeOut) {
                args << QStringLiteral("--batch-timeout") << QStringLiteral("1");
            }
            bool stopped = false;
            const Result first =
                run(args, db.options().password, [&](const QByteArray&, QProcess& p) {
                    if (!c.timeOut && !stopped &&
                        !db.batches().filter(QStringLiteral("waitfor delay")).isEmpty()) {
                        QThread::msleep(300);
                        stopped = true;
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
            EXPECT_EQ(first.exitCode, c.timeOut ? 1 : 4) << first.describe();
            EXPECT_EQ(stateRows(options.stateFile, QStringLiteral("tW")).size(),
                      static_cast<size_t>(c.rowsLeft));
            EXPECT_EQ(openJournalRows(options.stateFile).size(), c.interrupted ? 1u : 0u)
                << first.describe();
            EXPECT_EQ(first.out.contains("Nada do script ficou no banco"), !c.interrupted)
                << first.describe();
            const Result status = run(QStringList{QStringLiteral("status")} +
                                          w.defaultConnection(db) + QStringList{"--json"},
                                      db.options().password);
            EXPECT_EQ(QJsonDocument::fromJson(status.out)[QStringLiteral("scripts")][1]
                          .toObject()
                          .value(QStringLiteral("state"))
                          .toString(),
                      c.interrupted ? QStringLiteral("interrupted") : QStringLiteral("new"))
                << status.describe();
        }
    }
}

// What the program takes as "nothing of the script stays" is checked on the data: each text runs
// as a real script, stopped at its slow batch (or leaving its transaction open), then the same
// run again. A value an autocommit statement inserted is never there twice, and the row is
// closed only where nothing committed; texts the program cannot read as the server does keep it
// open even where nothing committed.
TEST_F(CliProcessTest, NothingStaysIsDecidedOnlyWhereNothingCanHaveStayed) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    struct Case {
        const char* name;
        QByteArray script;  // stopped once its waitfor reached the server, if it has one
        bool closed;        // the row closed after the first run
        bool bothWires;
    };
    const QByteArray work = "begin tran\r\ninsert into tW values (2)\r\n";
    const QByteArray slow = "GO\r\nwaitfor delay '00:00:20'\r\n";
    const std::vector<Case> cases = {
        {"a nested comment hides the statement before BEGIN TRAN",
         "/* header\r\n   /* inner note */\r\n   BEGIN TRAN was removed from here\r\n*/\r\n"
         "insert into tW values (1)\r\nbegin tran\r\ninsert into tW values (2)\r\n",
         false, true},
        {"a line comment hides the end of a nested one",
         "/* /* */ SET NOCOUNT ON -- */ INSERT INTO tW VALUES (1) waitfor delay '00:00:20'\r\n",
         false, true},
        {"three nested levels before the options",
         "/* a /* b /* c */ b */ a */ set nocount on\r\n" + work + slow, false, false},
        {"a line comment inside a block comment hides nothing",
         "/* x -- */ insert into tW values (1) -- */\r\n" + work + slow, false, false},
        {"a block comment mark inside a line comment",
         "-- /* a note\r\nset nocount on\r\n" + work + slow, true, true},
        {"an end mark inside a string inside a comment",
         "/* 'it */' */ insert into tW values (1) --'\r\n" + work + slow, false, false},
        {"a no-break space between the words", "set nocount\xc2\xa0on\r\n" + work + slow, false,
         false},
        {"options the grammar knows",
         "set xact_abort on\r\nset transaction isolation level serializable;\r\n" + work + slow,
         true, false},
        {"an option it does not know", "set noexec off\r\n" + work + slow, false, false},
        {"BEGIN TRY", "begin try\r\ninsert into tW values (1)\r\nend try\r\n" + work + slow, false,
         false},
        {"BEGIN DISTRIBUTED TRAN", "begin distributed tran\r\ninsert into tW values (2)\r\n" + slow,
         false, false},
        {"a savepoint in the transaction",
         "begin tran\r\nsave tran s1\r\ninsert into tW values (2)\r\n" + slow, true, false},
        {"EXEC('commit') inside the transaction",
         "begin tran\r\ninsert into tW values (1)\r\nexec('commit')\r\n" + slow, false, true},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& c : cases) {
            if (encrypted && !c.bothWires) {
                continue;
            }
            SCOPED_TRACE(std::string(encrypted ? "encrypted: " : "plain: ") + c.name);
            const TdsTestServer::Options options = freshState(dir, encrypted);
            TdsTestServer db(options);
            Workspace w;
            w.addSet(QStringLiteral("A"),
                     {{QStringLiteral("s1.sql"), "create table tW (n int)\r\n"},
                      {QStringLiteral("s2.sql"), c.script}});
            const QStringList args = QStringList{QStringLiteral("patch")} +
                                     w.defaultConnection(db) + QStringList{QStringLiteral("--yes")};
            const bool stop = c.script.contains("waitfor");
            auto runOnce = [&] {
                const qsizetype waitsBefore = db.batches().filter(QStringLiteral("waitfor")).size();
                bool stopped = false;
                return run(args, db.options().password, [&](const QByteArray&, QProcess& p) {
                    if (stop && !stopped &&
                        db.batches().filter(QStringLiteral("waitfor")).size() > waitsBefore) {
                        QThread::msleep(300);
                        stopped = true;
                        kill(static_cast<pid_t>(p.processId()), SIGTERM);
                    }
                });
            };
            auto values = [&](int n) {
                int count = 0;
                for (const QJsonObject& row : stateRows(options.stateFile, QStringLiteral("tW"))) {
                    count += row.value(QStringLiteral("n")).toInt() == n ? 1 : 0;
                }
                return count;
            };
            const Result first = runOnce();
            const bool committed = !stateRows(options.stateFile, QStringLiteral("tW")).empty();
            const size_t open = openJournalRows(options.stateFile).size();
            EXPECT_EQ(open, c.closed ? 0u : 1u) << first.describe();
            EXPECT_FALSE(committed && open == 0) << "a row closed although work committed\n"
                                                 << first.describe();
            EXPECT_EQ(first.out.contains("Nada do script ficou no banco"), c.closed)
                << first.describe();
            const Result second = runOnce();
            EXPECT_LE(values(1), 1) << "applied twice\n" << second.describe();
            EXPECT_EQ(values(2), 0) << second.describe();
        }
    }
}

// The server dropping the connection in the middle of a batch: the script's row stays open in
// the database, and the restarted server's status says interrupted.
TEST_F(CliProcessTest, ServerDroppingTheConnectionLeavesTheScriptInterrupted) {
    const TdsTestServer::Options options = keptState(dir);
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tD (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tD (n) values (1)\r\nGO\r\nWAITFOR DELAY '00:00:20'\r\n"}});
    QStringList args;
    {
        TdsTestServer db(options);
        bool dropped = false;
        const Result result =
            run(QStringList{QStringLiteral("patch")} + connection(db) +
                    QStringList{QStringLiteral("--yes")},
                password(), [&](const QByteArray&, QProcess&) {
                    if (!dropped && hasBatch(db.batches(), QStringLiteral("WAITFOR"))) {
                        dropped = true;
                        db.stop();
                    }
                });
        ASSERT_TRUE(dropped) << result.describe();
        EXPECT_EQ(result.exitCode, 4) << result.describe();
    }
    const std::vector<QJsonObject> open = openJournalRows(options.stateFile);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(stateRows(options.stateFile, QStringLiteral("tD")).size(), 1u);

    TdsTestServer again(options);
    const Result status =
        run(QStringList{QStringLiteral("status")} + connection(again), password());
    ASSERT_EQ(status.exitCode, 0) << status.describe();
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("interrupted\tA\ts2.sql\t")))
        << status.describe();
}

// A run that leaves A\s2.sql interrupted: a transaction it left open after a committed batch.
void CliProcessTest::interruptS2(const TdsTestServer& db) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tR (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tR (n) values (1)\r\nGO\r\nbegin tran\r\ninsert into tR (n) values "
             "(2)\r\n"}});
    const Result first = run(QStringList{QStringLiteral("patch")} + connection(db) +
                                 QStringList{QStringLiteral("--yes")},
                             password());
    ASSERT_EQ(first.exitCode, 1) << first.describe();
}

// resolve --applied: the record a run would write, the row closed with who did it, exit 0, and
// status then says applied. A script that is not interrupted, or not listed, resolves nothing
// (exit 2) and changes nothing.
TEST_F(CliProcessTest, ResolveAppliedMarksOnlyAnInterruptedScript) {
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    ASSERT_NO_FATAL_FAILURE(interruptS2(db));
    ASSERT_EQ(openJournalRows(state).size(), 1u);

    const QStringList resolveArgs = QStringList{QStringLiteral("resolve")} + connection(db);
    const Result wrong =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s1.sql")},
            password());
    EXPECT_EQ(wrong.exitCode, 2) << wrong.describe();
    EXPECT_TRUE(messages(wrong.outLines())
                    .contains(QStringLiteral("Nada a resolver: o script A\\s1.sql não está "
                                             "interrompido.")))
        << wrong.describe();
    const Result unknown =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s9.sql")},
            password());
    EXPECT_EQ(unknown.exitCode, 2) << unknown.describe();
    EXPECT_TRUE(unknown.err.contains("no such script in the catalogue: A\\s9.sql"));
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 1u);
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result resolved =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s2.sql")},
            password(), {}, {}, operatorAccount());
    EXPECT_EQ(resolved.exitCode, 0) << resolved.describe();
    const QString md5 = FileMD5(dir.path(QStringLiteral("A/s2.sql")));
    // Under wine the program sees the prefix's own COMPUTERNAME and USERNAME, not the test's.
    QString who = QStringLiteral("WS-TESTE\\ana");
    if (program().underWine()) {
        const QString mark = QStringLiteral("Script marcado como aplicado por ");
        const QStringList said = messages(resolved.outLines()).filter(mark);
        ASSERT_EQ(said.size(), 1) << resolved.describe();
        who = said[0].mid(mark.size()).section(QStringLiteral(": "), 0, 0);
        EXPECT_TRUE(who.contains(u'\\')) << who.toStdString();
    }
    EXPECT_TRUE(messages(resolved.outLines())
                    .contains(QStringLiteral("Script marcado como aplicado por ") + who +
                              QStringLiteral(": A\\s2.sql (md5 ") + md5 + u')'))
        << resolved.describe();
    EXPECT_FALSE(savedLogPath(resolved.outLines()).isEmpty());
    const std::vector<QJsonObject> records = stateRows(state, QStringLiteral("tQuillmark"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(records[1].value(QStringLiteral("md5")).toString(), md5);
    EXPECT_TRUE(openJournalRows(state).empty());
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tPatchJournal")), "resolvedby"),
              (QStringList{QString(), who}));
    EXPECT_EQ(stateRows(state, QStringLiteral("tR")).size(), 1u) << "nothing was run";

    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("applied\tA\ts2.sql\t")))
        << status.describe();
    const Result again =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s2.sql")},
            password());
    EXPECT_EQ(again.exitCode, 2) << again.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 2u);
}

// resolve names the script as the server compares names, and records what was interrupted: a
// file changed since is refused with both fingerprints, --as-interrupted records the row's.
TEST_F(CliProcessTest, ResolveMatchesTheNameAsTheServerAndRefusesAChangedFile) {
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    ASSERT_NO_FATAL_FAILURE(interruptS2(db));
    const QString ran = FileMD5(dir.path(QStringLiteral("A/s2.sql")));
    dir.write(QStringLiteral("A/s2.sql"), "insert into tR (n) values (9)\r\n");
    const QString now = FileMD5(dir.path(QStringLiteral("A/s2.sql")));

    const QStringList resolveArgs =
        QStringList{QStringLiteral("resolve")} + connection(db) +
        QStringList{QStringLiteral("--applied"), QStringLiteral("a\\S2.SQL")};
    const Result refused = run(resolveArgs, password());
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    const QString said = messages(refused.outLines()).join(u'\n');
    EXPECT_TRUE(said.contains(now) && said.contains(ran) && said.contains("--as-interrupted"))
        << refused.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 1u);
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result resolved =
        run(resolveArgs + QStringList{QStringLiteral("--as-interrupted")}, password());
    EXPECT_EQ(resolved.exitCode, 0) << resolved.describe();
    const std::vector<QJsonObject> records = stateRows(state, QStringLiteral("tQuillmark"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(records[1].value(QStringLiteral("md5")).toString(), ran);
    EXPECT_TRUE(openJournalRows(state).empty());
    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("changed\tA\ts2.sql")))
        << status.describe();
}

// While a run holds the lock, the script it is running is running, not interrupted; once the
// run is killed, the same row is an interruption.
TEST_F(CliProcessTest, StatusDuringARunSaysRunning) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TdsTestServer::Options options;
        options.encryption = encrypted ? TdsTestServer::Encryption::Required
                                       : TdsTestServer::Encryption::NotSupported;
        TdsTestServer db(options);
        Workspace w;
        w.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"},
                                       {QStringLiteral("s2.sql"), "waitfor delay '00:00:30'\r\n"}});
        const QStringList target = w.defaultConnection(db);
        QStringList during;
        bool killed = false;
        const Result patch = run(
            QStringList{QStringLiteral("patch")} + target + QStringList{QStringLiteral("--yes")},
            password(), [&](const QByteArray&, QProcess& p) {
                if (!killed && hasBatch(db.batches(), QStringLiteral("waitfor delay"))) {
                    killed = true;
                    during =
                        run(QStringList{QStringLiteral("status")} + target, password()).outLines();
                    kill(static_cast<pid_t>(p.processId()), SIGKILL);
                }
            });
        ASSERT_TRUE(killed) << patch.describe();
        ASSERT_EQ(during.size(), 3) << during.join(u'\n').toStdString();
        EXPECT_TRUE(during[1].startsWith(QStringLiteral("running\tA\ts2.sql\t")))
            << during[1].toStdString();
        EXPECT_TRUE(during[2].endsWith(QStringLiteral("\tinterrupted=0\trunning=1")));
        waitForDisconnects(db);
        const Result after = run(QStringList{QStringLiteral("status")} + target, password());
        EXPECT_TRUE(
            after.outLines().value(1).startsWith(QStringLiteral("interrupted\tA\ts2.sql\t")))
            << after.describe();
    }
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

// --batch-timeout watches the scripts' batches only: the login's own statements (the tracking
// tables' bootstrap, the version read) answered after 1.5 s do not fail the login.
TEST_F(CliProcessTest, BatchTimeoutLeavesTheLoginsOwnStatementsAlone) {
    TdsTestServer::Options slow;
    slow.replyDelayMs = 1500;
    Workspace t;
    TdsTestServer slowServer(slow);
    // A script batch that runs for longer than the time-out at the server (a reply that is only
    // late would be a batch the server finished, which is not cut).
    t.addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "WAITFOR DELAY '00:00:04'\r\n"}});
    const Result result =
        run(QStringList{QStringLiteral("patch")} + t.connection(slowServer) +
                QStringList{QStringLiteral("--yes"), QStringLiteral("--batch-timeout"),
                            QStringLiteral("1")},
            slowServer.options().password);
    const QStringList out = messages(result.outLines());
    EXPECT_TRUE(out.contains(QStringLiteral("Login OK!"))) << result.describe();
    // The script's own batch is still bounded.
    EXPECT_TRUE(
        out.contains(QStringLiteral("EZSQLException: The batch ran longer than the batch "
                                    "time-out of 1 seconds and was cancelled")))
        << result.describe();
    EXPECT_TRUE(out.contains(QStringLiteral("FIM!"))) << result.describe();
    EXPECT_EQ(result.exitCode, 1) << result.describe();
}

// Signals once the run has finished (FIM! written, the log being saved, the logout waiting for
// the server) change nothing: the run's own exit code stands and the version stays recorded.
TEST_F(CliProcessTest, SignalsAfterTheRunFinishedLeaveItsExitCode) {
    if (program().underWine()) {
        GTEST_SKIP()
            << "POSIX signals reach a program under wine as its own console events, not as these";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\nGO\r\nnot sql\r\n"}});
    // Replies a little late, so the logout after "FIM!" is still waiting when the output is seen.
    TdsTestServer::Options late;
    late.replyDelayMs = 300;
    TdsTestServer target(late);
    int sent = 0;
    QElapsedTimer clock;
    const Result result = run(QStringList{QStringLiteral("patch")} + connection(target) +
                                  QStringList{QStringLiteral("--yes")},
                              target.options().password, [&](const QByteArray& out, QProcess& p) {
                                  if (sent == 0 && out.contains("FIM!")) {
                                      // The logout then waits for the server while the signals
                                      // arrive.
                                      target.suspend();
                                      kill(static_cast<pid_t>(p.processId()), SIGTERM);
                                      sent = 1;
                                      clock.start();
                                  } else if (sent == 1 && clock.elapsed() > 300) {
                                      kill(static_cast<pid_t>(p.processId()), SIGINT);
                                      sent = 2;
                                  } else if (sent == 2 && clock.elapsed() > 600) {
                                      target.resume();
                                      sent = 3;
                                  }
                              });
    target.resume();
    ASSERT_EQ(sent, 3) << result.describe();
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_EQ(logFiles().size(), 1);
    EXPECT_EQ(column(target, QStringLiteral("select patchver from tPatchVer"),
                     QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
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

// A port of 127.0.0.1 on which nothing listens: one the system just handed out and took back.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// An integrated login that could not connect says so, not that a ticket is missing: with a
// ticket for the server's principal at hand, a refused TCP connection and a host that is not
// found are each named as such, with no Kerberos advice.
TEST_F(CliProcessTest, IntegratedLoginThatCannotConnectNamesTheConnection) {
    test::KerberosRealm realm;
    realm.addUser(QStringLiteral("alice"));
    const int port = closedPort();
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

// The handlers are in place before the libraries initialise: a signal that arrives then ends the
// program as refused (2), not by the signal.
TEST_F(CliProcessTest, SignalWhileTheProgramStartsEndsItAsRefused) {
    if (program().underWine()) {
        GTEST_SKIP() << "preloading is for this system's own programs";
    }
    addSet(QStringLiteral("A"), {{QStringLiteral("s1.sql"), "select 1\r\n"}});
    QProcessEnvironment preload;
    preload.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUILLMARK_SIGNAL_AT_START));
    const Result result = run(patchArgs(), password(), {}, {}, preload);
    EXPECT_EQ(result.exitCode, 2) << result.describe();
    EXPECT_FALSE(loggedIn());
}

}  // namespace
}  // namespace qm
