#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <optional>
#include <utility>

namespace qm {

// Whether the bytes of a file decode exactly by the byte-order mark rule (TextFile.h), fed in
// pieces as the file is read. Text after a UTF-8 mark must be UTF-8; UTF-16 must hold whole code
// units and no unpaired surrogate. Text without a mark always decodes (UTF-8 or Windows-1252).
// A script that fails this would reach the server changed, or cut where the client library
// stops converting, so it is never run.
class DecodeCheck {
public:
    void add(QByteArrayView piece);
    // After the last piece: the offset in the file of the first byte that does not decode.
    std::optional<qint64> finish();

private:
    enum class Form { Unknown, Unmarked, Utf8, Utf16LE, Utf16BE };
    // The mark rule, tested in TextFile's order: the form and the mark's length.
    static std::pair<Form, qsizetype> markOf(QByteArrayView bytes);
    // Scans bytes that start at file offset `at`; what stays undecided goes to the carry.
    void scan(QByteArrayView bytes, qint64 at, bool atEnd);
    void scanUtf16(QByteArrayView bytes, qint64 at);
    bool done() const { return m_bad.has_value() || m_form == Form::Unmarked; }

    Form m_form = Form::Unknown;
    qint64 m_read = 0;     // bytes added so far
    QByteArray m_carry;    // the last bytes added, still undecided: a mark, a cut sequence
    qint64 m_highAt = -1;  // UTF-16: file offset of a high surrogate waiting for its pair
    std::optional<qint64> m_bad;
};

// The whole file at once: the same check.
std::optional<qint64> firstUndecodableByte(QByteArrayView bytes);

// Where the first ill-formed UTF-8 sequence starts (no overlong forms, no surrogates, nothing
// above U+10FFFF); -1 when there is none. With `complete` false, a sequence cut short by the end
// is not an error: the returned value is then -1 and *cutAt (when given) is where it starts.
qsizetype firstInvalidUtf8(QByteArrayView bytes, bool complete = true, qsizetype* cutAt = nullptr);

}  // namespace qm
