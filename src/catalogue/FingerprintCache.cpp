#include "catalogue/FingerprintCache.h"

#include "common/DiskPath.h"
#include "platform/Files.h"

namespace qm {

FileFingerprint FingerprintCache::of(const QString& path) {
    // Looked up as FileMD5 opens it, so a script found under another letter case is kept too.
    const DiskPath disk = locate(path);
    const platform::EntryStatus st = platform::entryStatus(disk.bytes);
    if (st.kind != platform::EntryKind::Regular) {
        m_entries.remove(path);
        return fileFingerprint(path);  // throws the open error the run would meet
    }
    const qint64 size = st.size;
    const qint64 modifiedNs = st.modifiedNs;
    const auto found = m_entries.constFind(path);
    if (found != m_entries.constEnd() && found->size == size && found->modifiedNs == modifiedNs) {
        return found->file;
    }
    Entry entry{size, modifiedNs, fileFingerprint(path)};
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
