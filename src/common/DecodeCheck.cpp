#include "common/DecodeCheck.h"

#include <algorithm>
#include <utility>

namespace qm {

namespace {

// Continuation bytes of a sequence whose lead byte is c, and the smallest code point it may
// carry; 0 continuation bytes for a byte that cannot lead.
struct Utf8Lead {
    int continuations;
    char32_t minimum;
    char32_t bits;
};

Utf8Lead utf8Lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) {
        return {1, 0x80, c & 0x1Fu};
    }
    if (c >= 0xE0 && c <= 0xEF) {
        return {2, 0x800, c & 0x0Fu};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        return {3, 0x10000, c & 0x07u};
    }
    return {0, 0, 0};
}

// Whether the sequence at p (lead plus `have` bytes after it) can still become well-formed; with
// all its bytes present, whether it is.
bool utf8SequenceFits(const unsigned char* p, const Utf8Lead& lead, int have) {
    char32_t code = lead.bits;
    for (int i = 1; i <= have; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return false;
        }
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    if (have < lead.continuations) {
        // The second byte alone already rules out overlong forms, surrogates and > U+10FFFF.
        const unsigned char c = p[0];
        return have == 0 || !((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) ||
                              (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90));
    }
    return code >= lead.minimum && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

qsizetype firstInvalidUtf8(QByteArrayView bytes, bool complete, qsizetype* cutAt) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = begin + bytes.size();
    for (const unsigned char* p = begin; p < end;) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Lead lead = utf8Lead(*p);
        if (lead.continuations == 0) {
            return p - begin;
        }
        const int have = static_cast<int>(std::min<qsizetype>(end - p - 1, lead.continuations));
        if (!utf8SequenceFits(p, lead, have)) {
            return p - begin;
        }
        if (have < lead.continuations) {
            if (complete) {
                return p - begin;
            }
            if (cutAt != nullptr) {
                *cutAt = p - begin;
            }
            return -1;
        }
        p += lead.continuations + 1;
    }
    if (cutAt != nullptr) {
        *cutAt = bytes.size();
    }
    return -1;
}

void DecodeCheck::add(QByteArrayView piece) {
    const qint64 at = m_read - m_carry.size();
    m_read += piece.size();
    if (done()) {
        return;
    }
    if (m_carry.isEmpty()) {
        scan(piece, at, false);
        return;
    }
    // Only a few bytes wait in the carry.
    QByteArray joined = std::exchange(m_carry, {});
    joined.append(piece);
    scan(joined, at, false);
}

std::optional<qint64> DecodeCheck::finish() {
    if (!done()) {
        const QByteArray rest = std::exchange(m_carry, {});
        scan(rest, m_read - rest.size(), true);
    }
    if (!m_bad && m_highAt >= 0) {
        m_bad = m_highAt;
    }
    if (!m_bad && (m_form == Form::Utf16LE || m_form == Form::Utf16BE) && !m_carry.isEmpty()) {
        m_bad = m_read - 1;  // an odd final byte
    }
    return m_bad;
}

std::pair<DecodeCheck::Form, qsizetype> DecodeCheck::markOf(QByteArrayView bytes) {
    if (bytes.startsWith("\xFF\xFE")) {
        return {Form::Utf16LE, 2};
    }
    if (bytes.startsWith("\xFE\xFF")) {
        return {Form::Utf16BE, 2};
    }
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return {Form::Utf8, 3};
    }
    return {Form::Unmarked, 0};
}

void DecodeCheck::scan(QByteArrayView bytes, qint64 at, bool atEnd) {
    if (m_form == Form::Unknown) {
        if (bytes.size() < 3 && !atEnd) {
            m_carry = bytes.toByteArray();
            return;
        }
        const auto [form, mark] = markOf(bytes);
        m_form = form;
        if (m_form == Form::Unmarked) {
            return;
        }
        bytes = bytes.sliced(mark);
        at += mark;
    }
    if (m_form == Form::Utf8) {
        qsizetype cutAt = 0;
        const qsizetype bad = firstInvalidUtf8(bytes, atEnd, &cutAt);
        if (bad >= 0) {
            m_bad = at + bad;
        } else {
            m_carry = bytes.sliced(cutAt).toByteArray();
        }
    } else if (m_form != Form::Unmarked) {
        scanUtf16(bytes, at);
    }
}

void DecodeCheck::scanUtf16(QByteArrayView bytes, qint64 at) {
    const bool little = m_form == Form::Utf16LE;
    const qsizetype whole = bytes.size() & ~qsizetype(1);
    for (qsizetype i = 0; i < whole; i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        const auto unit = static_cast<char16_t>(little ? (b1 << 8) | b0 : (b0 << 8) | b1);
        if (m_highAt >= 0 && !isLowSurrogate(unit)) {
            m_bad = m_highAt;
            return;
        }
        if (m_highAt < 0 && isLowSurrogate(unit)) {
            m_bad = at + i;
            return;
        }
        m_highAt = isHighSurrogate(unit) ? at + i : -1;
    }
    m_carry = bytes.sliced(whole).toByteArray();
}

std::optional<qint64> firstUndecodableByte(QByteArrayView bytes) {
    DecodeCheck check;
    check.add(bytes);
    return check.finish();
}

}  // namespace qm
