#include "TextFile.h"

#include <algorithm>
#include <cerrno>

#include "ByteBuffer.h"
#include "Error.h"

namespace qm {

InputFile::InputFile(const QString& path) : InputFile(locate(path)) {}

InputFile::InputFile(const DiskPath& path, const FolderBounds* within) : m_path(path.text) {
    const RegularFileOpen opened = openRegularFile(path.bytes, within == nullptr);
    if (opened.link) {
        const QString why = linkRefusal(path);
        throw openFileError(
            m_path,
            why.isEmpty() ? QStringLiteral("é um link; scripts não são lidos por links") : why);
    }
    if (opened.notRegular) {
        throw notRegularFileError(m_path);
    }
    if (opened.fd < 0) {
        throw openFileError(m_path, opened.err);
    }
    m_fd = opened.fd;
    // Checked on the file opened, not on a name looked up before: a folder swapped for a link
    // meanwhile is seen here.
    if (within != nullptr) {
        const QString outside = within->leavesOpened(platform::openedFilePath(m_fd, path.bytes));
        if (!outside.isEmpty()) {
            platform::closeFile(m_fd);
            m_fd = -1;
            throw openFileError(m_path, outside);
        }
    }
}

InputFile::~InputFile() {
    if (m_fd >= 0) {
        platform::closeFile(m_fd);
    }
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
    const std::ptrdiff_t n = platform::readFile(m_fd, buffer, size);
    if (n < 0) {
        throw Error(kind::InOut, systemErrorText(errno));
    }
    return static_cast<std::size_t>(n);
}

QByteArray InputFile::readAll() {
    QByteArray data;
    data.reserve(static_cast<qsizetype>(platform::openFileSize(m_fd)));
    char chunk[1 << 16];
    for (std::size_t n; (n = read(chunk, sizeof chunk)) > 0;) {
        data.append(chunk, static_cast<qsizetype>(n));
    }
    return data;
}

QByteArray readWholeFile(const QString& path) {
    return InputFile(path).readAll();
}

QByteArray readWholeFile(const DiskPath& path) {
    return InputFile(path).readAll();
}

QByteArray readFileWithin(const QString& path, const FolderBounds& folder) {
    return InputFile(locate(path), &folder).readAll();
}

QStringList readTextLines(const QString& path) {
    return splitLines(decodeText(readWholeFile(path)));
}

QStringList readTextLines(const DiskPath& path) {
    return splitLines(decodeText(readWholeFile(path)));
}

}  // namespace qm
