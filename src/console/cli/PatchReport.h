#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "console/cli/RunReportPage.h"
#include "console/cli/StatusReport.h"
#include "execution/PatchRunObserver.h"
#include "common/TrackingDatabase.h"

namespace qm {
class TForm1;
}

namespace qm::cli {

struct CliOptions;

// Why a `patch` ended as it did, in words a program can compare (`reason`) and in the words the
// run wrote to standard error or its log (`message`).
struct PatchEnding {
    QString reason;
    QString message;
};

// What `patch --json` prints at the end of every outcome, and what the run report page shows:
// the target, the release before and after, the plan it was bound to, each listed script's state
// before the run and what the run did with it, the totals and how the program ended. It follows
// the run script by script instead of reading its log.
class PatchReport final : public PatchRunObserver {
public:
    explicit PatchReport(const CliOptions& options);
    PatchReport(QString server, QString port, QString user, bool windowsAuth);

    // The run's log lines are kept when the form goes, for the report page.
    void keepLog() { m_keepLog = true; }
    const PageLog& logLines() const { return m_facts.log; }

    // The program folder was read: the catalogue and the release it brings are known.
    void attach(const TForm1& form);
    // The session ends and the form with it: what the document needs of it is kept.
    void detach();
    // Logged in: the release the database holds and each script's state before the run.
    void loggedIn();
    // The latest reason wins: a refusal after an error is told as the refusal.
    void setEnding(PatchEnding ending) { m_ending = std::move(ending); }

    void scriptStarting(int node) override;
    void scriptAlreadyApplied(int node) override;
    void scriptEnded(int node, bool ran, bool recorded) override;
    void scriptUndone(int node, NothingLeft why) override;
    void scriptNotAsPlanned(int node) override;
    void scriptRecordUnconfirmed(int node) override;
    void versionRecordUnconfirmed() override { m_versionUnconfirmed = true; }
    void serverMessage(const QString& text) override;
    void batchFailed(int batch, const QString& error) override;

    // The document for a program that ends with `exitCode`; the end time is taken now.
    QJsonObject document(int exitCode);
    QByteArray json(int exitCode);

    // A script's failed batches whose error texts the document keeps; the count has them all.
    static constexpr int kErrorsKept = 50;

private:
    struct Entry {
        int node = -1;
        QString set;
        QString script;
        std::optional<ScriptStatus> before;  // none: the tracking table was not read
        QString result;                      // empty: the run never reached the script
        QString reason;                      // why a script that ran was left unrecorded
        int32_t errorsAtStart = 0;
        int32_t failedBatches = 0;
        std::optional<int> batches;  // none: its batches were never sent
        QString lastMessage;         // the server's newest message while it ran
        QJsonArray errors;           // the first kErrorsKept failed batches: batch and error
    };

    Entry* entry(int node);
    QString resultOf(const Entry& e) const;
    // The batches the script just run was cut into.
    void countBatches(Entry& e) const;

    // What the document tells of the form, kept when it goes.
    struct FormFacts {
        QString database = trackingDatabase();
        std::optional<int32_t> release;
        int32_t errorCount = 0;
        bool versionRecorded = false;
        QString logFile;
        QString planId;  // the plan the run was bound to; empty: none
        PageLog log;
    };
    void capture();

    QString m_server;
    QString m_port;
    QString m_user;
    bool m_windowsAuth = false;
    bool m_versionUnconfirmed = false;
    bool m_keepLog = false;
    QDateTime m_started;
    const TForm1* m_form = nullptr;
    FormFacts m_facts;
    std::optional<int32_t> m_releaseBefore;
    std::vector<Entry> m_entries;
    QHash<int, qsizetype> m_byNode;
    Entry* m_running = nullptr;  // started and not yet ended
    PatchEnding m_ending;
};

// What an exit code of the command line means, in a few words.
QString exitMeaning(int exitCode);

}  // namespace qm::cli
