/*
 * Runs the command-line program as a child process, over pipes or on a pseudo-terminal, and reads
 * back what it left behind: output lines, log files, database rows and the server's state file.
 * Both runners start from the system environment without the display variables or an inherited
 * password, gather output while the child lives, and stop reading after two minutes. Trouble is
 * recorded with ADD_FAILURE, which lets the test go on, so the caller still gets a result, with
 * exit code -1 when the program did not exit normally.
 */
#include "CliProcessFixture.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>

#include "TestSession.h"
#include "session/connection/Query.h"
#include "session/library/DbLibrary.h"

namespace qm::cli_process {

namespace {

const QString kSaved = QStringLiteral("Log salvo em: ");

}  // namespace

const ProgramUnderTest& program() {
    return ProgramUnderTest::get();
}

// Works on its own copy of the line. The pattern is anchored, so just a leading stamp of 23
// characters goes, and a line without one comes back whole.
QString message(QString line) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
    return line.remove(stamp);
}

// Keeps one entry per input line, in order, so an index found here also fits the stamped list;
// printedBeforeSave() relies on that.
QStringList messages(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines) {
        out << message(line);
    }
    return out;
}

QString savedLogPath(const QStringList& lines) {
    for (const QString& line : messages(lines)) {
        if (line.startsWith(kSaved)) {
            return line.mid(kSaved.size());
        }
    }
    return QString();
}

QByteArray printedBeforeSave(const QStringList& out) {
    // The search ignores stamps, but the lines returned keep theirs. For "a", "b", "Log salvo em:
    // x" the index is 2 and the result is "a\r\nb\r\n". Without a saved line the index is -1,
    // which mid() takes as no limit, so every line is returned.
    const qsizetype savedAt = messages(out).indexOf(kSaved + savedLogPath(out));
    return (out.mid(0, savedAt).join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8();
}

// A file that cannot be opened reads the same as an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Result Workspace::run(const QStringList& args, const std::optional<QString>& password,
                      const OnOutput& onOutput, const QString& shell,
                      const QProcessEnvironment& extraEnv) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QUILLMARK_PASSWORD"}) {
        env.remove(QString::fromLatin1(name));
    }
    // Goes in after the removals, so a test can put one of those variables back; the password
    // argument follows and wins over both.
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
    // Gives the program end of file on standard input, so a read there returns instead of waiting
    // for typing.
    process.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    // Each round waits up to 50 ms, then drains both pipes. The callback gets all output so far
    // every round, grown or not, so it has to tell for itself whether it has already acted.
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
    // Picks up what arrived after the last round, including the partial output of a killed
    // program.
    result.out += process.readAllStandardOutput();
    result.err += process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QStringList Workspace::logFiles() const {
    return QDir(dir.path(QStringLiteral("logs"))).entryList(QDir::Files, QDir::Name);
}

// Opens a new session for each call, so the read does not depend on any session the test already
// holds. The query is declared after its connection and is therefore destroyed first.
QStringList Workspace::column(const TdsTestServer& target, const QString& sql,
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

Observer::Observer(const TdsTestServer& server) {
    test::connectTo(m_conn, server);
}

QStringList Observer::scriptNames() {
    Query query(m_conn);
    query.addSQL(QStringLiteral("select patchfile from [dbVantorel].[dbo].[tQuillmark]"));
    query.Open();
    QStringList names;
    for (int i = 0; i < query.RecordCount(); ++i) {
        names << query.field(i, QStringLiteral("patchfile")).toString();
    }
    query.Close();
    // The select has no order by, so sorting gives tests a stable list to compare.
    names.sort();
    return names;
}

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
    // These arrays point into the bytes of argStore and envStore, so both stores must stay alive
    // and unchanged until the fork. Each ends with the null pointer execve() requires.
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
        // Everything was prepared before the fork, so the child has just this call to make. If it
        // fails, _exit() leaves with 127 without running the parent's exit handlers or flushing
        // its buffers a second time.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    size_t step = 0;
    qsizetype searchFrom = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000) {
        pollfd fd{master, POLLIN, 0};
        // Waking every 100 ms lets the two-minute limit apply to a silent program too.
        if (poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // the program closed its terminal
        }
        run.screen.append(buffer, got);
        // Searches the gathered screen rather than the last read, so a prompt split between two
        // reads is still found.
        const qsizetype at =
            step < dialogue.size() ? run.screen.indexOf(dialogue[step].first, searchFrom) : -1;
        if (at >= 0) {
            const QByteArray& answer = dialogue[step].second;
            EXPECT_EQ(write(master, answer.constData(), static_cast<size_t>(answer.size())),
                      answer.size());
            // Moves past the answered prompt, so the same text expected twice needs a second
            // appearance: a 7-byte prompt found at 10 makes the next search start at 17.
            searchFrom = at + dialogue[step].first.size();
            ++step;
        }
    }
    int status = 0;
    // Past the time limit WNOHANG makes waitpid() return 0 for a program still running, which
    // leads to the kill; the second wait then reaps it.
    if (waitpid(pid, &status, clock.elapsed() < 120000 ? 0 : WNOHANG) != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "quillmark did not end on its terminal";
    }
    termios settings{};
    // Has to be read before the master side is closed, as the terminal's settings are reached
    // through it.
    run.echoAtEnd = tcgetattr(master, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool hasBatch(const QStringList& batches, const QString& start) {
    return std::any_of(batches.begin(), batches.end(),
                       [&](const QString& b) { return b.startsWith(start); });
}

bool programLibraryIsAtLeast15() {
    if (program().underWine()) {
        return true;
    }
    QString version;
    // Looks beside the program's own file first; if nothing there can be opened, the version comes
    // from the library DbLibrary loads.
    QFile shipped(QFileInfo(program().path).dir().filePath(QStringLiteral("libsybdb.so.5")));
    if (shipped.open(QIODevice::ReadOnly)) {
        static const QRegularExpression text(QStringLiteral("freetds v[0-9]+\\.[0-9]+"));
        version = text.match(QString::fromLatin1(shipped.readAll())).captured();
    } else {
        const DbLibrary& lib = DbLibrary::load(QString());
        version = QString::fromLatin1(lib.api().dbversion ? lib.api().dbversion() : "");
    }
    // "freetds v1.5" leaves "1" and "5", which passes; minor numbers compare as integers, so 1.10
    // passes as well. An empty version gives a single part and so false.
    const QStringList parts = version.mid(version.lastIndexOf(u'v') + 1).split(u'.');
    return parts.size() >= 2 &&
           (parts[0].toInt() > 1 || (parts[0].toInt() == 1 && parts[1].toInt() >= 5));
}

std::vector<QJsonObject> stateRows(const QString& stateFile, const QString& table) {
    return TdsTestServer::tableRows(stateFile, table);
}

std::vector<QJsonObject> openJournalRows(const QString& stateFile) {
    std::vector<QJsonObject> open;
    for (const QJsonObject& row : stateRows(stateFile, QStringLiteral("tPatchJournal"))) {
        // Needs an explicit JSON null: a row without the column yields an undefined value, for
        // which isNull() is false.
        if (row.value(QStringLiteral("closed")).isNull()) {
            open.push_back(row);
        }
    }
    return open;
}

QStringList columnOf(const std::vector<QJsonObject>& rows, const char* column) {
    QStringList values;
    for (const QJsonObject& row : rows) {
        // Going through QVariant turns numbers into text as well; a null or absent value becomes
        // an empty string, so the list keeps one entry per row.
        values << row.value(QString::fromUtf8(column)).toVariant().toString();
    }
    return values;
}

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
        // Compares totals over all the server's records: 3 logins with 2 disconnects keeps
        // waiting, and no logins at all returns at once.
        if (gone >= logins) {
            return;
        }
        QThread::msleep(50);
    }
    ADD_FAILURE() << "the server still holds a session of the killed client";
}

TdsTestServer::Options keptState(const TempFolder& dir) {
    TdsTestServer::Options options;
    options.stateFile = dir.path(QStringLiteral("state.json"));
    return options;
}

// Made once and kept for the whole test program, so the reference stays valid; it can be passed as
// the extra environment of Workspace::run().
const QProcessEnvironment& operatorAccount() {
    static const QProcessEnvironment env = [] {
        QProcessEnvironment e;
        e.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("WS-TESTE"));
        e.insert(QStringLiteral("USERNAME"), QStringLiteral("ana"));
        return e;
    }();
    return env;
}

}  // namespace qm::cli_process
