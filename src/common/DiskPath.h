#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace qm {

// A path as the file system holds it (bytes) and as the program shows it (text).
struct DiskPath {
    QByteArray bytes;
    QString text;
};

// The text of a name read from the disk: UTF-8 when it is valid UTF-8, else Windows-1252, the
// way names from Windows archives usually arrive.
QString fileNameText(QByteArrayView name);

// Finds what a path names on disk. Release folders are made on Windows, whose file systems
// ignore letter case, so each part of the path is taken by its exact name when that exists;
// otherwise the one entry of its folder whose name reads the same (a name on disk that is not
// UTF-8), or else the one entry that differs only in letter case. With no such entry, or more
// than one, the exact bytes are kept and the path names nothing.
DiskPath locate(const QString& path);

// An existing regular file; a link counts as what it points to. The text form looks the path
// up as locate() does.
bool isRegularFile(const DiskPath& path);
bool isRegularFile(const QString& path);

// A folder that paths found under it must stay in once their links and ".." parts are resolved,
// such as the program folder for a listed script ("..\..\etc\x", or a link to another place).
class FolderBounds {
public:
    explicit FolderBounds(const QString& folder);
    // Why the path leads out of the folder; empty when it stays inside, and when it names
    // nothing (it is missing for that reason alone).
    QString leaves(const DiskPath& path) const;
    // Why a file opened lies outside the folder, given where it lies (platform::openedFilePath);
    // empty when inside. A file whose place cannot be told is outside.
    QString leavesOpened(const std::optional<QByteArray>& resolved) const;

private:
    std::optional<QByteArray> m_root;  // resolved, ending in a separator
};

// Why a script whose path ends in a link is not read; empty when its last part is no link. A
// link is never followed to a script, wherever it points: what a reviewer saw in the folder is
// what runs.
QString linkRefusal(const DiskPath& path);

// The path as the file system holds it: its exact name when that exists, else as locate()
// finds it.
DiskPath locateFast(const QString& path);

}  // namespace qm
