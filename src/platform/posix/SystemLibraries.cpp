// The system's library search without LD_LIBRARY_PATH, as glibc's loader makes it for a name
// without a folder (ld.so(8)): the cache ldconfig writes for the folders of /etc/ld.so.conf,
// then the loader's default folders (those `ld.so --help` calls its system search path). A name
// the cache gives for another ABI (a 32-bit copy) does not load, so the next one is tried.
#include "platform/SystemLibraries.h"

#include <QFile>
#include <QFileInfo>
#include <cstdint>
#include <cstring>

namespace qm::platform {

namespace {

// glibc's cache format since 2.32 (alone, or after the old format's entries).
constexpr char CacheMagic[] = "glibc-ld.so.cache1.1";
constexpr qsizetype HeaderSize = 48;
constexpr qsizetype EntrySize = 24;
constexpr std::uint8_t EndianMask = 3;
constexpr std::uint8_t NativeEndian =
    static_cast<std::uint8_t>(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 2 : 3);

template <typename T>
T readAt(const QByteArray& bytes, qsizetype at) {
    T value{};
    std::memcpy(&value, bytes.constData() + at, sizeof value);
    return value;
}

// A NUL-ended string of the cache at `at`; empty when it runs past the end.
QByteArray stringAt(const QByteArray& bytes, qsizetype at) {
    if (at < 0 || at >= bytes.size()) {
        return {};
    }
    const qsizetype end = bytes.indexOf('\0', at);
    return end < 0 ? QByteArray() : bytes.mid(at, end - at);
}

// The paths the cache gives for `name`, in its order; entries for a CPU level of their own
// (glibc-hwcaps subfolders) are left out, since the baseline copy runs everywhere.
QStringList cachedPaths(const QByteArray& name) {
    QFile file(QStringLiteral("/etc/ld.so.cache"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray cache = file.readAll();
    const qsizetype header = cache.indexOf(QByteArray(CacheMagic));
    if (header < 0 || cache.size() - header < HeaderSize) {
        return {};
    }
    const auto count = readAt<std::uint32_t>(cache, header + 20);
    const auto flags = readAt<std::uint8_t>(cache, header + 28);
    if ((flags & EndianMask) != 0 && (flags & EndianMask) != NativeEndian) {
        return {};
    }
    QStringList out;
    for (std::uint32_t i = 0; i < count; ++i) {
        const qsizetype entry = header + HeaderSize + static_cast<qsizetype>(i) * EntrySize;
        if (entry + EntrySize > cache.size()) {
            break;
        }
        const auto key = readAt<std::uint32_t>(cache, entry + 4);
        const auto value = readAt<std::uint32_t>(cache, entry + 8);
        const auto hwcap = readAt<std::uint64_t>(cache, entry + 16);
        // String offsets count from the new format's header.
        if (hwcap == 0 && stringAt(cache, header + key) == name) {
            out << QFile::decodeName(stringAt(cache, header + value));
        }
    }
    return out;
}

QStringList defaultFolders() {
    QStringList folders;
#ifdef QM_LIBRARY_ARCHITECTURE
    const QString multiarch = QStringLiteral(QM_LIBRARY_ARCHITECTURE);
    if (!multiarch.isEmpty()) {
        folders << QStringLiteral("/lib/") + multiarch << QStringLiteral("/usr/lib/") + multiarch;
    }
#endif
    if (sizeof(void*) == 8) {
        folders << QStringLiteral("/lib64") << QStringLiteral("/usr/lib64");
    }
    return folders << QStringLiteral("/lib") << QStringLiteral("/usr/lib");
}

}  // namespace

QStringList systemLibraryPaths(const QString& fileName) {
    QStringList paths = cachedPaths(QFile::encodeName(fileName));
    for (const QString& folder : defaultFolders()) {
        paths << folder + QLatin1Char('/') + fileName;
    }
    QStringList found;
    for (const QString& path : paths) {
        if (!path.startsWith(QLatin1Char('/')) || found.contains(path) ||
            !QFileInfo(path).isFile()) {
            continue;
        }
        found << path;
    }
    return found;
}

QStringList loaderVariablesSet() {
    QStringList set;
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD"}) {
        if (!qEnvironmentVariableIsEmpty(name)) {
            set << QString::fromLatin1(name);
        }
    }
    return set;
}

}  // namespace qm::platform
