#pragma once

#include <QByteArray>
#include <QString>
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
    int count(const QString& state) const;
};

// The tracking state of every script node of the logged-in form's catalogue, as its login read
// it; throws when that read failed.
StatusReport collectStatus(const TForm1& form);

// One tab-separated line per script, then the summary line. A tab, line break, carriage return
// or backslash in a name is written as \t, \n, \r or \\, as in PostgreSQL's COPY text format.
QString statusText(const StatusReport& report);
QString escapeField(const QString& field);
QByteArray statusJson(const StatusReport& report);

}  // namespace qm::cli
