#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

namespace qm {
class TForm1;
}

namespace qm::cli {

// One script node of the catalogue and what the database records of it.
struct ScriptStatus {
    // "applied", "changed", "new", "missing", "unreadable", "unrecordable" or "interrupted"
    QString state;
    QString set;
    QString script;     // the script's name exactly as listed
    QString appliedAt;  // for "applied": the server's time in ISO 8601, without a zone
    // For "interrupted": the open journal row (its time as appliedAt's).
    QString interruptedAt;
    QString workstation;
    QString account;
    QString log;
};

struct StatusReport {
    std::vector<ScriptStatus> scripts;
    int32_t release = 0;          // the program directory's patch.ver
    int32_t databaseRelease = 0;  // the version tPatchVer last recorded
    int count(const QString& state) const;
};

// The tracking state of every script node of the logged-in form's catalogue, as its login read
// it; throws when that read failed.
StatusReport collectStatus(const TForm1& form);
// The same for one script node of the catalogue.
ScriptStatus scriptStatus(const TForm1& form, int node);

// One tab-separated line per script, then the summary line. A tab, line break, carriage return
// or backslash in a name is written as \t, \n, \r or \\, as in PostgreSQL's COPY text format.
QString statusText(const StatusReport& report);
QString escapeField(const QString& field);
// ISO 8601 to the second without a zone (2026-12-16T06:12:27); empty for an invalid time.
QString isoTime(const QDateTime& at);
QByteArray statusJson(const StatusReport& report);

}  // namespace qm::cli
