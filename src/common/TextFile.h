#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>

#include "common/DiskPath.h"
#include "common/TextDecoding.h"
#include "platform/Files.h"

namespace qm {

using platform::openRegularFile;
using platform::RegularFileOpen;

// A file opened for reading by the system's one opening rule: it must exist and be a regular
// file. A FIFO, socket or device is refused before it can block the reader. Writers are locked
// out only where the system has share modes (Windows).
class InputFile {
public:
    // The path is looked up as locate() does; throws the "Unable to open file" error.
    explicit InputFile(const QString& path);
    // With `within`, a link as the path's last part is refused, and so is a file that, once
    // opened, is found to lie outside that folder.
    explicit InputFile(const DiskPath& path, const FolderBounds* within = nullptr);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Reads up to size bytes; returns how many were read, 0 at the end of the file.
    std::size_t read(char* buffer, std::size_t size);
    QByteArray readAll();
    const QString& path() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

QByteArray readWholeFile(const QString& path);
QByteArray readWholeFile(const DiskPath& path);
// A script of the folder, read whole as InputFile with `within` opens it.
QByteArray readFileWithin(const QString& path, const FolderBounds& folder);

// The whole text reading rule: open, read, decode, split.
QStringList readTextLines(const QString& path);
QStringList readTextLines(const DiskPath& path);

using platform::pathSeparator;

}  // namespace qm
