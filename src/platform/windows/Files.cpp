#include "platform/Files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <QFileInfo>

#include <cerrno>
#include <memory>
#include <string>

namespace qm::platform {

namespace {

std::wstring wide(const QByteArray& utf8) {
    return QString::fromUtf8(utf8).toStdWString();
}

// The run-time library's errno for a system error, so callers word failures alike everywhere.
int errnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_PATH_NOT_FOUND:
            return ENOTDIR;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return EINVAL;
        default:
            return EIO;
    }
}

qint64 nanosecondsSinceEpoch(FILETIME time) {
    // FILETIME counts 100 ns steps from 1601.
    constexpr qint64 kEpochDifference = 116444736000000000LL;
    const qint64 ticks = (qint64(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return (ticks - kEpochDifference) * 100;
}

EntryStatus statusOf(DWORD attributes, FILETIME modified, DWORD sizeHigh, DWORD sizeLow) {
    EntryKind kind = EntryKind::Regular;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        kind = EntryKind::Folder;
    } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
        kind = EntryKind::Other;
    }
    return {kind, (qint64(sizeHigh) << 32) | sizeLow, nanosecondsSinceEpoch(modified)};
}

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE handle) const { FindClose(handle); }
};

// What a link points to, through the file it opens.
EntryStatus followedStatus(const std::wstring& path) {
    HANDLE raw =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return {};
    }
    const OwnedHandle handle(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        return {};
    }
    return statusOf(info.dwFileAttributes, info.ftLastWriteTime, info.nFileSizeHigh,
                    info.nFileSizeLow);
}

}  // namespace

QByteArray encodePath(const QString& path) {
    return path.toUtf8();
}

QString pathSeparator() {
    return QStringLiteral("\\");
}

EntryStatus entryStatus(const QByteArray& native, bool followLinks) {
    if (native.contains('\0')) {
        return {};
    }
    const std::wstring path = wide(native.isEmpty() ? QByteArray(".") : native);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return {};
    }
    if (followLinks && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return followedStatus(path);
    }
    return statusOf(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh,
                    data.nFileSizeLow);
}

std::optional<QByteArray> canonicalPath(const QByteArray& native) {
    // Qt resolves links and junctions through the handle's final path.
    const QString resolved = QFileInfo(QString::fromUtf8(native)).canonicalFilePath();
    return resolved.isEmpty() ? std::nullopt : std::optional<QByteArray>(resolved.toUtf8());
}

std::optional<QList<QByteArray>> folderEntries(const QByteArray& native) {
    if (native.contains('\0')) {
        return std::nullopt;
    }
    QByteArray pattern = native.isEmpty() ? QByteArray(".") : native;
    if (!pattern.endsWith('\\') && !pattern.endsWith('/')) {
        pattern += '\\';
    }
    WIN32_FIND_DATAW found{};
    HANDLE raw = FindFirstFileExW(wide(pattern + '*').c_str(), FindExInfoBasic, &found,
                                  FindExSearchNameMatch, nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::unique_ptr<void, FindCloser> search(raw);
    QList<QByteArray> names;
    do {
        const QByteArray name = QString::fromWCharArray(found.cFileName).toUtf8();
        if (name != "." && name != "..") {
            names.append(name);
        }
    } while (FindNextFileW(raw, &found));
    return names;
}

bool isLink(const QByteArray& native) {
    if (native.contains('\0')) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide(native).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

namespace {

// Whether the handle, opened without following reparse points, is one itself.
bool isReparsePoint(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// Binary mode always: text mode would turn CR LF into LF and stop at a Ctrl-Z, so fingerprints
// and scripts would differ from the file. Writers are locked out while it is read.
RegularFileOpen openRegularFile(const QByteArray& native, bool followLink) {
    if (native.contains('\0')) {
        return {-1, ENOENT, false};
    }
    const std::wstring path = wide(native);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (!followLink && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return {-1, 0, false, true};
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {-1, EISDIR, false};
    }
    // Opened as a reparse point itself, so one swapped in after the look above is seen below.
    HANDLE raw =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    followLink ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        return {-1, errnoFor(GetLastError()), false};
    }
    OwnedHandle handle(raw);
    if (!followLink && isReparsePoint(raw)) {
        return {-1, 0, false, true};
    }
    if (GetFileType(raw) != FILE_TYPE_DISK) {
        return {-1, 0, true};
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(raw), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        return {-1, EMFILE, false};
    }
    handle.release();  // the descriptor owns it now
    return {fd, 0, false};
}

// The handle's own final path; the file is open without delete sharing, so neither it nor a
// folder above it can be renamed meanwhile, and the path is written as canonicalPath() writes it.
std::optional<QByteArray> openedFilePath(int fd, const QByteArray& native) {
    static_cast<void>(native);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            return std::nullopt;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(n);
    }
    QString path = QString::fromStdWString(buffer);
    if (path.startsWith(QStringLiteral("\\\\?\\UNC\\"))) {
        path = QStringLiteral("\\\\") + path.mid(8);
    } else if (path.startsWith(QStringLiteral("\\\\?\\"))) {
        path = path.mid(4);
    }
    return canonicalPath(path.toUtf8());
}

std::ptrdiff_t readFile(int fd, char* buffer, std::size_t size) {
    constexpr std::size_t kMostAtOnce = 1u << 30;
    return _read(fd, buffer, static_cast<unsigned>(size < kMostAtOnce ? size : kMostAtOnce));
}

qint64 openFileSize(int fd) {
    const qint64 size = _filelengthi64(fd);
    return size > 0 ? size : 0;
}

void closeFile(int fd) {
    _close(fd);
}

std::FILE* openStream(const QString& path, const char* mode) {
    QString wideMode = QString::fromLatin1(mode);
    if (!wideMode.contains(u'b')) {
        wideMode += u'b';
    }
    return _wfopen(path.toStdWString().c_str(), wideMode.toStdWString().c_str());
}

}  // namespace qm::platform
