#include "TextDecoding.h"

#include <QStringDecoder>
#include <algorithm>

#include "ByteBuffer.h"
#include "DecodeCheck.h"

namespace qm {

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

// Whether the UTF-16 code unit ending at `end` (exclusive) is a high surrogate, the first half
// of a pair that a piece must not be cut after.
bool endsInHighSurrogate(QByteArrayView text, qsizetype end, QStringDecoder::Encoding encoding) {
    const auto hi =
        static_cast<unsigned char>(text[encoding == QStringDecoder::Utf16LE ? end - 1 : end - 2]);
    return hi >= 0xD8 && hi <= 0xDB;
}

// Decoded piece by piece, so that no UTF-16 string of the whole text is ever held beside the
// bytes and the result.
QByteArray utf16ToUtf8(const QByteArray& bytes, QStringDecoder::Encoding encoding) {
    constexpr qsizetype kPiece = qsizetype(8) << 20;
    const QByteArrayView text = QByteArrayView(bytes).sliced(2);
    QByteArray out;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = std::min(text.size(), start + kPiece);
        if (end < text.size() && endsInHighSurrogate(text, end, encoding)) {
            end -= 2;
        }
        // Each piece starts at a whole code unit, so a mark inside the text stays text.
        QStringDecoder decoder(encoding, kKeepMark);
        appendGrowing(out, QString(decoder(text.sliced(start, end - start))).toUtf8());
        start = end;
    }
    return out;
}

// The characters of bytes 0x80 to 0x9F; the other bytes are the code points of the same value.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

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

bool isValidUtf8(QByteArrayView bytes) {
    return firstInvalidUtf8(bytes) < 0;
}

QString decodeWindows1252(QByteArrayView bytes) {
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = QChar(byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte);
    }
    return text;
}

namespace {

char16_t windows1252Char(unsigned char byte) {
    return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte;
}

qsizetype utf8Length(char16_t u) {
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

// Writes u as UTF-8 so that it ends just before `end`; returns where it starts.
char* putUtf8Before(char* end, char16_t u) {
    if (u < 0x80) {
        *--end = static_cast<char>(u);
    } else if (u < 0x800) {
        *--end = static_cast<char>(0x80 | (u & 0x3F));
        *--end = static_cast<char>(0xC0 | (u >> 6));
    } else {
        *--end = static_cast<char>(0x80 | (u & 0x3F));
        *--end = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *--end = static_cast<char>(0xE0 | (u >> 12));
    }
    return end;
}

// Windows-1252 to UTF-8 in the same buffer: grown to the UTF-8 size, then filled from the end,
// where the writing never overtakes the bytes still to be read. No second copy of the text.
void windows1252ToUtf8InPlace(QByteArray& text) {
    const qsizetype n = text.size();
    qsizetype size = 0;
    for (const char c : std::as_const(text)) {
        size += utf8Length(windows1252Char(static_cast<unsigned char>(c)));
    }
    text.resize(size);
    char* const data = text.data();
    char* out = data + size;
    for (qsizetype i = n; i-- > 0;) {
        out = putUtf8Before(out, windows1252Char(static_cast<unsigned char>(data[i])));
    }
}

}  // namespace

QString decodeUnmarked(QByteArrayView bytes) {
    if (!isValidUtf8(bytes)) {
        return decodeWindows1252(bytes);
    }
    // A mark here is text, not a mark: the decoder must keep it.
    QStringDecoder decoder(QStringDecoder::Utf8, kKeepMark);
    return decoder(bytes);
}

QByteArray decodeToUtf8(QByteArray bytes) {
    if (startsWith(bytes, {0xFF, 0xFE})) {
        return utf16ToUtf8(bytes, QStringDecoder::Utf16LE);
    }
    if (startsWith(bytes, {0xFE, 0xFF})) {
        return utf16ToUtf8(bytes, QStringDecoder::Utf16BE);
    }
    if (startsWith(bytes, {0xEF, 0xBB, 0xBF})) {
        return bytes.remove(0, 3);
    }
    if (!isValidUtf8(bytes)) {
        windows1252ToUtf8InPlace(bytes);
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

}  // namespace qm
