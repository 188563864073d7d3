#pragma once

// What the command line's process tests share: the program under test, how it is run (to its
// end, or on a pseudo-terminal), its workspace (a program folder and a test server of its own),
// and the readings of logs, servers and state files more than one command's tests make.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProgramUnderTest.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "session/connection/Connection.h"

namespace qm::cli_process {

using test::TdsTestServer;
using test::TempFolder;

using test::ProgramUnderTest;

const ProgramUnderTest& program();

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
QString message(QString line);
QStringList messages(const QStringList& lines);
// The path named by the log's "Log salvo em: " line; empty when there is none.
QString savedLogPath(const QStringList& lines);
// What the saved log file must hold: every line printed before the "Log salvo em: " line, each
// ended with CR LF.
QByteArray printedBeforeSave(const QStringList& out);
QByteArray readFile(const QString& path);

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
                      const QProcessEnvironment& extraEnv = {});

    Result patch(const QStringList& extra = {QStringLiteral("--yes")}) {
        return run(patchArgs(extra), password());
    }

    QStringList logFiles() const;

    bool loggedIn() const { return !server.lastLogin().isEmpty(); }

    // One column of every row the select returns, read over a session of the test's own.
    QStringList column(const QString& sql, const QString& name) const {
        return column(server, sql, name);
    }
    static QStringList column(const TdsTestServer& target, const QString& sql, const QString& name);

    TempFolder dir;
    TdsTestServer server;
};

class CliProcessTest : public testing::Test, public Workspace {
protected:
    // Defined beside the resolve tests, the only ones that need it.
    void interruptS2(const TdsTestServer& db);
};

// Another session on a test server: what tQuillmark records, or a run lock held.
class Observer {
public:
    explicit Observer(const TdsTestServer& server);

    Connection& connection() { return m_conn; }

    QStringList scriptNames();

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
                          const std::vector<std::pair<QByteArray, QByteArray>>& dialogue);

// A script whose second batch waits on the server long after its first opened a transaction.
inline const QByteArray kLongScript =
    "begin tran\r\ncreate table tStopped (a int)\r\nGO\r\nWAITFOR DELAY '00:00:30'\r\n";

bool hasBatch(const QStringList& batches, const QString& start);

// What the client library the program loads can do: the builds ship FreeTDS 1.5 beside the
// program; without it the program takes this system's (Debian 12: 1.3, without TDS 8.0 or
// another name to check). The shipped file is read for its version, not loaded.
bool programLibraryIsAtLeast15();

// The rows of a dbVantorel table as the test server's state file keeps them, by column name.
std::vector<QJsonObject> stateRows(const QString& stateFile, const QString& table);
// The journal rows that are still open.
std::vector<QJsonObject> openJournalRows(const QString& stateFile);
QStringList columnOf(const std::vector<QJsonObject>& rows, const char* column);

// Waits until the server saw every connection end (the killed client's session with it).
void waitForDisconnects(const TdsTestServer& server);

// A database server whose rows outlive it, in the workspace's folder.
TdsTestServer::Options keptState(const TempFolder& dir);

const QProcessEnvironment& operatorAccount();

}  // namespace qm::cli_process
