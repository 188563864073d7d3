#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>

namespace qm {

// A file opened for reading by the system's one opening rule: it must exist and must not be a
// folder. POSIX has no share modes, so writers are not locked out here.
class InputFile {
public:
    explicit InputFile(const QString& path);  // throws the "Unable to open file" error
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

// Byte-order mark rule: UTF-16 LE (FF FE), UTF-16 BE (FE FF), UTF-8 (EF BB BF), tested in that
// order; the mark is dropped. Without a mark the bytes are returned unchanged.
QByteArray decodeToUtf8(const QByteArray& bytes);
QString decodeText(const QByteArray& bytes);

// Lines end at CR LF, a lone CR or a lone LF; text after the last line end is a line only when
// it is not empty.
QStringList splitLines(const QString& text);
QList<QByteArray> splitLines(const QByteArray& text);

// The whole text reading rule: open, read, decode, split.
QStringList readTextLines(const QString& path);

// The platform's path separator as a text ("/" here, "\" on Windows).
QString pathSeparator();

}  // namespace qm
