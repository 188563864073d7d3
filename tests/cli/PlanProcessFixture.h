#pragma once

// What the plan and baseline process tests share: the program under test and a release folder
// with a database server of its own that keeps its rows in a file.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>
#include <vector>

#include "ProgramUnderTest.h"
#include "TdsTestServer.h"
#include "TempFolder.h"

namespace qm::plan_process {

using test::TdsTestServer;
using test::TempFolder;

using test::ProgramUnderTest;

const ProgramUnderTest& program();

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    std::string describe() const {
        return "exit " + std::to_string(exitCode) + "\n--- stdout\n" + out.toStdString() +
               "--- stderr\n" + err.toStdString();
    }
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

QByteArray readFile(const QString& path);

TdsTestServer::Options keptState(const TempFolder& dir);

// A program folder with a database server keeping its state in a file, so the rows can be read
// without a session of the test's own.
struct Release {
    Release() : server(keptState(dir)) { dir.write(QStringLiteral("patch.ver"), "7\r\n"); }

    QStringList connection() const;

    Result run(const QString& command, const QStringList& extra) const;

    // Started, not waited for: the test acts while the run goes on.
    std::unique_ptr<QProcess> start(const QString& command, const QStringList& extra) const;

    static Result finish(QProcess& process);

    // Waits until the server has received a batch holding the text.
    bool awaitBatch(const QString& text) const;

    std::vector<QJsonObject> rows(const QString& table) const;

    QStringList column(const QString& table, const QString& name) const;

    // The batches the last session sent (the last login's connection), in order.
    QStringList lastSessionBatches() const;

    TempFolder dir;
    TdsTestServer server;
};

// A log line without its timestamp, from standard error or output.
QStringList messages(const QByteArray& bytes);

}  // namespace qm::plan_process
