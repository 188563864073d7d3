#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "common/FieldEscape.h"

namespace qm {
class TForm1;
}

namespace qm::cli {

// One script node of the catalogue and what the database records of it.
struct ScriptStatus {
    // "applied", "changed", "new", "missing", "unreadable", "unrecordable" or "undecodable"
    QString state;
    QString set;
    QString script;             // the script's name exactly as listed
    QString appliedAt;          // for "applied": the server's time in ISO 8601, without a zone
    qint64 undecodableAt = -1;  // for "undecodable": offset of the first byte that does not decode
};

struct StatusReport {
    std::vector<ScriptStatus> scripts;
    int count(const QString& state) const;
};

// The tracking state of every script node of the logged-in form's catalogue, as its login read
// it; throws when that read failed.
StatusReport collectStatus(const TForm1& form);

// One tab-separated line per script, then the summary line; names escaped by escapeField.
QString statusText(const StatusReport& report);
using qm::escapeField;
QByteArray statusJson(const StatusReport& report);

}  // namespace qm::cli
