#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdio>
#include <optional>

namespace qm::platform {

// The bytes the calls below take for a path: the file system's own bytes on POSIX systems,
// UTF-8 on Windows (turned into the wide form there, so every name the system holds opens).
QByteArray encodePath(const QString& path);

// The platform's path separator as a text ("/" here, "\" on Windows).
QString pathSeparator();

enum class EntryKind { Missing, Regular, Folder, Other };

struct EntryStatus {
    EntryKind kind = EntryKind::Missing;
    qint64 size = 0;
    qint64 modifiedNs = 0;  // since the epoch
};

// What the path names; with followLinks false a link is looked at itself.
EntryStatus entryStatus(const QByteArray& native, bool followLinks = true);

// The path with every link, "." and ".." resolved; nullopt when it names nothing.
std::optional<QByteArray> canonicalPath(const QByteArray& native);

// The names of a folder's entries, "." and ".." left out; nullopt when it cannot be listed.
std::optional<QList<QByteArray>> folderEntries(const QByteArray& native);

// Whether the path's last part is itself a link (a symbolic link; on Windows any reparse
// point), whatever it points to.
bool isLink(const QByteArray& native);

// Opening a file for reading: a descriptor, or why there is none.
struct RegularFileOpen {
    int fd = -1;
    int err = 0;              // errno when the open failed (EISDIR for a folder)
    bool notRegular = false;  // a FIFO, socket or device: never opened, so never blocks
    bool link = false;        // refused: the last part is a link
};
// Opens an existing regular file for reading, in binary mode and not inherited by children.
// On Windows writers are locked out while it is open. With followLink false a link as the
// path's last part is never opened, not even when it is swapped in while the file is opened.
RegularFileOpen openRegularFile(const QByteArray& native, bool followLink = true);

// Where the file open on fd lies, every link resolved, as canonicalPath() writes paths: taken
// from the open file itself, and only when the name it gives still leads to that same file.
// nullopt when that cannot be told. `native` is the name it was opened by.
std::optional<QByteArray> openedFilePath(int fd, const QByteArray& native);

// Reads up to size bytes, retrying an interrupted read; -1 with errno set on failure.
std::ptrdiff_t readFile(int fd, char* buffer, std::size_t size);
// The size of an open file, 0 when unknown.
qint64 openFileSize(int fd);
void closeFile(int fd);

// fopen for a path given as text; mode as fopen's, always binary.
std::FILE* openStream(const QString& path, const char* mode);

}  // namespace qm::platform
