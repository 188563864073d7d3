#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "catalogue/FileMD5.h"

namespace qm {

class FingerprintReading;

// Fingerprints (with the decoding check, see fileFingerprint) kept per path and reused while
// the file's size and modification time stay the same. A release can be read ahead on every
// core of the machine (read), while the caller does something else; `of` then waits only for
// the path it asks for.
class FingerprintCache {
public:
    FingerprintCache();
    ~FingerprintCache();
    FingerprintCache(const FingerprintCache&) = delete;
    FingerprintCache& operator=(const FingerprintCache&) = delete;

    // Throws the open error, as FileMD5 does, when the file cannot be read.
    FileFingerprint of(const QString& path);
    QString fingerprint(const QString& path) { return of(path).md5; }
    // As of(), with the SHA-256 of the same read (a plan's): the file is read again when the
    // entry kept has none.
    FileFingerprint withSha256(const QString& path);
    void clear();

    // Starts reading the files on a pool of `threads` workers (0: one per core the process may
    // run on), each with a buffer of its own; a reading under way is given up first. Files whose
    // entry still holds are not read again.
    void read(const QStringList& paths, unsigned threads = 0);
    // Called with the files read so far and their number, about ten times a second, while `of`
    // waits for the reading.
    void setWaiting(std::function<void(int done, int total)> waiting) {
        m_waiting = std::move(waiting);
    }

    struct Entry {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        FileFingerprint file;
    };

private:
    void stopReading();

    QHash<QString, Entry> m_entries;
    std::unique_ptr<FingerprintReading> m_reading;
    std::function<void(int, int)> m_waiting;
};

}  // namespace qm
