/*
 * Drives the program against a release's own folder and test server, then reads the outcome from
 * its output, the server's records and the state file. A run is split in two: start() launches the
 * program and returns at once, finish() waits and collects the result, and run() joins them. A
 * test that must act in mid-run calls awaitBatch() between the two.
 */
#include "PlanProcessFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QThread>

namespace qm::plan_process {

const ProgramUnderTest& program() {
    return ProgramUnderTest::get();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TdsTestServer::Options keptState(const TempFolder& dir) {
    TdsTestServer::Options options;
    options.stateFile = dir.path(QStringLiteral("state.json"));
    return options;
}

QStringList Release::connection() const {
    return {QStringLiteral("--server"),  server.host(),
            QStringLiteral("--port"),    QString::number(server.port()),
            QStringLiteral("--user"),    server.options().user,
            QStringLiteral("--encrypt"), QStringLiteral("optional"),
            QStringLiteral("--dir"),     program().shown(dir.path())};
}

Result Release::run(const QString& command, const QStringList& extra) const {
    const std::unique_ptr<QProcess> process = start(command, extra);
    return finish(*process);
}

std::unique_ptr<QProcess> Release::start(const QString& command, const QStringList& extra) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    // Replaces any inherited password with the server's own, so the login does not depend on the
    // machine running the tests.
    env.insert(QStringLiteral("QUILLMARK_PASSWORD"), server.options().password);
    env.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("WS-TESTE"));
    env.insert(QStringLiteral("USERNAME"), QStringLiteral("ana"));
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env);
    process->start(program().command(),
                   program().arguments(QStringList{command} + connection() + extra));
    process->closeWriteChannel();
    // The caller owns the process and must keep it alive until finish() is done, since destroying
    // a QProcess kills a program still running.
    return process;
}

Result Release::finish(QProcess& process) {
    Result result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << "quillmark did not end";
    }
    // Output is read once, after the end, so this also returns what a killed program had written.
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool Release::awaitBatch(const QString& text) const {
    // 600 rounds with 50 ms pauses give about 30 seconds. The text may stand anywhere in a batch,
    // and one already listed from an earlier run matches at once.
    for (int i = 0; i < 600; ++i) {
        for (const QString& batch : server.batches()) {
            if (batch.contains(text)) {
                return true;
            }
        }
        QThread::msleep(50);
    }
    return false;
}

// Reads the state file instead of querying, so the server must have been given one, as keptState()
// does.
std::vector<QJsonObject> Release::rows(const QString& table) const {
    return TdsTestServer::tableRows(server.options().stateFile, table);
}

QStringList Release::column(const QString& table, const QString& name) const {
    QStringList out;
    for (const QJsonObject& row : rows(table)) {
        out << row.value(name).toVariant().toString();
    }
    return out;
}

QStringList Release::lastSessionBatches() const {
    // The last login's connection number picks out its batches, leaving out those of earlier
    // sessions.
    const int conn = server.lastLogin().value(QStringLiteral("conn")).toInt();
    QStringList out;
    for (const QJsonObject& r : server.records(QStringLiteral("batch"))) {
        if (r.value(QStringLiteral("conn")).toInt() == conn) {
            out << r.value(QStringLiteral("text")).toString();
        }
    }
    return out;
}

QStringList messages(const QByteArray& bytes) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
    QStringList out;
    // Output ending in a newline leaves an empty last entry: "a\nb\n" gives "a", "b" and "".
    for (QString line : QString::fromUtf8(bytes).split(u'\n')) {
        out << line.remove(stamp);
    }
    return out;
}

}  // namespace qm::plan_process
