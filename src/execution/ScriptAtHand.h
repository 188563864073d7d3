#pragma once

#include <QString>

namespace qm {

class CatalogueTree;

// One listed script as the run resolves it once from the catalogue: its node (the key of the
// pending read, the plan and the observer), its set and name, its file; and, once read, the
// fingerprints of the bytes read and why they could not be read as the run reads them.
struct ScriptAtHand {
    int node = -1;
    QString set;
    QString name;
    QString path;
    QString md5;        // empty until read, and when the file could not be read at all
    QString sha256;     // read only in a run bound to a plan
    QString loadError;  // empty when it was read

    // "SET\NAME", each escaped as a field, for the log.
    QString title() const;
};

ScriptAtHand resolveScript(const CatalogueTree& catalogue, const QString& appDir, int node);

}  // namespace qm
