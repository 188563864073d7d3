#include "catalogue/FingerprintCache.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/DiskPath.h"
#include "common/Error.h"
#include "platform/Files.h"

namespace qm {

namespace {

// The entry for the file as it is now; none when it is not a regular file (the read then meets
// the open error).
std::optional<FingerprintCache::Entry> statusOf(const QString& path) {
    // Looked up as FileMD5 opens it, so a script found under another letter case is kept too.
    const DiskPath disk = locate(path);
    const platform::EntryStatus st = platform::entryStatus(disk.bytes);
    if (st.kind != platform::EntryKind::Regular) {
        return std::nullopt;
    }
    return FingerprintCache::Entry{st.size, st.modifiedNs, {}};
}

bool sameFile(const FingerprintCache::Entry& a, const FingerprintCache::Entry& b) {
    return a.size == b.size && a.modifiedNs == b.modifiedNs;
}

}  // namespace

// The files of one read, worked through by the pool; each result is kept with the size and
// time the file had before it was read, so that `of` can tell it still holds.
class FingerprintReading {
public:
    FingerprintReading(const QStringList& paths,
                       const QHash<QString, FingerprintCache::Entry>& known, unsigned threads)
        : m_paths(paths), m_results(paths.size()) {
        for (qsizetype i = 0; i < paths.size(); ++i) {
            m_index.insert(paths[i], i);
            const auto found = known.constFind(paths[i]);
            if (found != known.constEnd()) {
                m_results[i].known = *found;
            }
        }
        // The cores this process may run on: more workers than those only take turns on them,
        // and the caller waiting for the next file waits its turn too.
        const unsigned cores = static_cast<unsigned>(std::max(1, QThread::idealThreadCount()));
        const unsigned count =
            std::min<unsigned>(threads == 0 ? cores : threads,
                               static_cast<unsigned>(std::max<qsizetype>(1, paths.size())));
        for (unsigned t = 0; t < count; ++t) {
            m_workers.emplace_back([this] { work(); });
        }
    }
    ~FingerprintReading() {
        m_stop = true;
        for (std::thread& worker : m_workers) {
            worker.join();
        }
    }
    FingerprintReading(const FingerprintReading&) = delete;
    FingerprintReading& operator=(const FingerprintReading&) = delete;

    int total() const { return static_cast<int>(m_paths.size()); }

    // The entry the pool read for the path, waiting for it; none when the path is not in this
    // read, or the file could not be read (the caller reads it and meets the error).
    std::optional<FingerprintCache::Entry> take(const QString& path,
                                                const std::function<void(int, int)>& waiting) {
        const auto found = m_index.constFind(path);
        if (found == m_index.constEnd()) {
            return std::nullopt;
        }
        Result& result = m_results[*found];
        std::unique_lock lock(m_mutex);
        while (!result.done) {
            m_changed.wait_until(lock, m_nextReport);
            const auto now = std::chrono::steady_clock::now();
            if (!result.done && now >= m_nextReport) {
                m_nextReport = now + kReportEvery;
                if (waiting) {
                    const int done = m_done;
                    lock.unlock();
                    waiting(done, total());
                    lock.lock();
                }
            }
        }
        return result.entry;
    }

private:
    struct Result {
        std::optional<FingerprintCache::Entry> known;  // what the cache held before
        std::optional<FingerprintCache::Entry> entry;
        bool done = false;
    };

    void work() {
        for (qsizetype i; !m_stop && (i = m_next++) < m_paths.size();) {
            std::optional<FingerprintCache::Entry> entry = readOne(m_results[i]);
            {
                const std::lock_guard lock(m_mutex);
                m_results[i].entry = std::move(entry);
                m_results[i].done = true;
                ++m_done;
            }
            m_changed.notify_all();
        }
    }

    std::optional<FingerprintCache::Entry> readOne(const Result& result) const {
        const QString& path = m_paths[&result - m_results.data()];
        try {
            std::optional<FingerprintCache::Entry> entry = statusOf(path);
            if (!entry) {
                return std::nullopt;
            }
            if (result.known && sameFile(*result.known, *entry)) {
                return result.known;
            }
            entry->file = fileFingerprint(path);
            return entry;
        } catch (const std::exception&) {
            return std::nullopt;  // read again by `of`, which meets the error
        }
    }

    const QStringList m_paths;
    QHash<QString, qsizetype> m_index;
    std::vector<Result> m_results;
    std::atomic<qsizetype> m_next{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_done = 0;
    // The waits of one read are told about together: a long read of short waits reports too.
    static constexpr auto kReportEvery = std::chrono::milliseconds(100);
    std::chrono::steady_clock::time_point m_nextReport =
        std::chrono::steady_clock::now() + kReportEvery;
    std::vector<std::thread> m_workers;
};

FingerprintCache::FingerprintCache() = default;

FingerprintCache::~FingerprintCache() = default;

void FingerprintCache::clear() {
    stopReading();
    m_entries.clear();
}

void FingerprintCache::stopReading() {
    m_reading.reset();
}

void FingerprintCache::read(const QStringList& paths, unsigned threads) {
    stopReading();
    m_reading = std::make_unique<FingerprintReading>(paths, m_entries, threads);
}

FileFingerprint FingerprintCache::of(const QString& path) {
    const std::optional<Entry> now = statusOf(path);
    if (!now) {
        m_entries.remove(path);
        return fileFingerprint(path);  // throws the open error the run would meet
    }
    const auto found = m_entries.constFind(path);
    if (found != m_entries.constEnd() && sameFile(*found, *now)) {
        return found->file;
    }
    if (m_reading) {
        const std::optional<Entry> read = m_reading->take(path, m_waiting);
        if (read && sameFile(*read, *now)) {
            m_entries.insert(path, *read);
            return read->file;
        }
    }
    Entry entry{now->size, now->modifiedNs, fileFingerprint(path)};
    m_entries.insert(path, entry);
    return entry.file;
}

FileFingerprint FingerprintCache::withSha256(const QString& path) {
    const platform::EntryStatus st = platform::entryStatus(locate(path).bytes);
    if (st.kind != platform::EntryKind::Regular) {
        m_entries.remove(path);
        return fileFingerprint(path, true);  // throws the open error the run would meet
    }
    const auto found = m_entries.constFind(path);
    if (found != m_entries.constEnd() && found->size == st.size &&
        found->modifiedNs == st.modifiedNs && !found->file.sha256.isEmpty()) {
        return found->file;
    }
    Entry entry{st.size, st.modifiedNs, fileFingerprint(path, true)};
    m_entries.insert(path, entry);
    return entry.file;
}

}  // namespace qm
