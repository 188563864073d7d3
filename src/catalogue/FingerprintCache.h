#pragma once

#include <QHash>
#include <QString>

#include "catalogue/FileMD5.h"

namespace qm {

// Fingerprints (with the decoding check, see fileFingerprint) kept per path and reused while
// the file's size and modification time stay the same.
class FingerprintCache {
public:
    // Throws the open error, as FileMD5 does, when the file cannot be read.
    FileFingerprint of(const QString& path);
    QString fingerprint(const QString& path) { return of(path).md5; }
    // As of(), with the SHA-256 of the same read (a plan's): the file is read again when the
    // entry kept has none.
    FileFingerprint withSha256(const QString& path);
    void clear() { m_entries.clear(); }

private:
    struct Entry {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        FileFingerprint file;
    };
    QHash<QString, Entry> m_entries;
};

}  // namespace qm
