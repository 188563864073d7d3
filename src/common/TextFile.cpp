#include "TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QStringDecoder>
#include <cerrno>

#include "Error.h"

namespace qm {

InputFile::InputFile(const QString& path) : m_path(path) {
    const QByteArray native = path.toLocal8Bit();
    if (native.contains('\0')) {
        // No file name holds a NUL; open() would see a shorter name.
        throw openFileError(path, ENOENT);
    }
    m_fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        throw openFileError(path, errno);
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(m_fd);
        m_fd = -1;
        throw openFileError(path, err);
    }
}

InputFile::~InputFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw Error(kind::InOut, systemErrorText(errno));
        }
    }
}

QByteArray InputFile::readAll() {
    QByteArray data;
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && st.st_size > 0) {
        data.reserve(static_cast<qsizetype>(st.st_size));
    }
    char chunk[1 << 16];
    for (std::size_t n; (n = read(chunk, sizeof chunk)) > 0;) {
        data.append(chunk, static_cast<qsizetype>(n));
    }
    return data;
}

QByteArray readWholeFile(const QString& path) {
    return InputFile(path).readAll();
}

namespace {

bool startsWith(const QByteArray& bytes, std::initializer_list<unsigned char> mark) {
    if (bytes.size() < static_cast<qsizetype>(mark.size())) {
        return false;
    }
    qsizetype i = 0;
    for (unsigned char m : mark) {
        if (static_cast<unsigned char>(bytes[i++]) != m) {
            return false;
        }
    }
    return true;
}

// Only the first mark is dropped: a second one is text, so the decoder must keep it.
constexpr auto kKeepMark =
    QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;

QByteArray utf16ToUtf8(const QByteArray& bytes, QStringDecoder::Encoding encoding) {
    QStringDecoder decoder(encoding, kKeepMark);
    return QString(decoder(QByteArrayView(bytes).sliced(2))).toUtf8();
}

template <typename Text, typename Char>
QList<Text> splitAtLineEnds(const Text& text, Char cr, Char lf) {
    QList<Text> lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = text[i];
        if (c != cr && c != lf) {
            continue;
        }
        lines.append(text.sliced(start, i - start));
        if (c == cr && i + 1 < n && text[i + 1] == lf) {
            ++i;
        }
        start = i + 1;
    }
    if (start < n) {
        lines.append(text.sliced(start));
    }
    return lines;
}

}  // namespace

QByteArray decodeToUtf8(const QByteArray& bytes) {
    if (startsWith(bytes, {0xFF, 0xFE})) {
        return utf16ToUtf8(bytes, QStringDecoder::Utf16LE);
    }
    if (startsWith(bytes, {0xFE, 0xFF})) {
        return utf16ToUtf8(bytes, QStringDecoder::Utf16BE);
    }
    if (startsWith(bytes, {0xEF, 0xBB, 0xBF})) {
        return bytes.sliced(3);
    }
    return bytes;
}

QString decodeText(const QByteArray& bytes) {
    // QString::fromUtf8 would drop a further mark; the rule drops exactly one.
    QStringDecoder decoder(QStringDecoder::Utf8, kKeepMark);
    return decoder(decodeToUtf8(bytes));
}

QStringList splitLines(const QString& text) {
    return splitAtLineEnds(text, QChar(u'\r'), QChar(u'\n'));
}

QList<QByteArray> splitLines(const QByteArray& text) {
    return splitAtLineEnds(text, '\r', '\n');
}

QStringList readTextLines(const QString& path) {
    return splitLines(decodeText(readWholeFile(path)));
}

QString pathSeparator() {
#ifdef _WIN32
    return QStringLiteral("\\");
#else
    return QStringLiteral("/");
#endif
}

}  // namespace qm
