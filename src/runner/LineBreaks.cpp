#include "runner/LineBreaks.h"

#include <cstring>

namespace qm {

namespace {

// Bytes needed for the joined text: a lone CR or LF grows by one, as does an unfinished last line.
qsizetype joinedSize(QByteArrayView text) {
    const qsizetype n = text.size();
    qsizetype size = n;
    for (qsizetype i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            ++i;
        } else if (c == '\r' || c == '\n') {
            ++size;
        }
    }
    const char last = n > 0 ? text[n - 1] : '\n';
    return last == '\r' || last == '\n' ? size : size + 2;
}

}  // namespace

QByteArray joinLinesCrLf(QByteArrayView text) {
    const qsizetype n = text.size();
    QByteArray out(joinedSize(text), Qt::Uninitialized);
    char* o = out.data();
    const char* p = text.data();
    qsizetype i = 0;
    while (i < n) {
        // Copy up to the next line break in one piece.
        qsizetype j = i;
        while (j < n && text[j] != '\r' && text[j] != '\n') {
            ++j;
        }
        std::memcpy(o, p + i, static_cast<std::size_t>(j - i));
        o += j - i;
        *o++ = '\r';
        *o++ = '\n';
        if (j < n && text[j] == '\r' && j + 1 < n && text[j + 1] == '\n') {
            ++j;
        }
        i = j + 1;
    }
    return out;
}

void joinLinesCrLfInPlace(QByteArray& text) {
    const qsizetype n = text.size();
    const qsizetype size = joinedSize(text);
    if (size == n) {
        return;
    }
    text.resize(size);
    char* const data = text.data();
    // From the end backwards: the joined text is never shorter, so writing never overtakes the
    // bytes still to be read.
    qsizetype o = size;
    qsizetype i = n;
    if (n > 0 && data[n - 1] != '\r' && data[n - 1] != '\n') {
        data[--o] = '\n';
        data[--o] = '\r';
    }
    while (i > 0) {
        const char c = data[--i];
        if (c == '\n' || c == '\r') {
            if (c == '\n' && i > 0 && data[i - 1] == '\r') {
                --i;
            }
            data[--o] = '\n';
            data[--o] = '\r';
        } else {
            data[--o] = c;
        }
    }
}

bool isCrLfJoined(QByteArrayView text) {
    return joinedSize(text) == text.size();
}

QList<QByteArray> splitCrLfLines(QByteArrayView text) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype at; (at = text.indexOf(QByteArrayView("\r\n"), start)) >= 0; start = at + 2) {
        lines.append(text.sliced(start, at - start).toByteArray());
    }
    if (start < text.size()) {
        lines.append(text.sliced(start).toByteArray());
    }
    return lines;
}

}  // namespace qm
