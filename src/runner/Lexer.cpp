#include "runner/Lexer.h"

#include <cstring>

namespace qm {

// Integer, decimal and exponent forms. An integer directly followed by a word becomes one word
// with it, so "1GO" or "0x1F" are words.
const char* Lexer::scanNumber(const char* p, UnitKind& kind) const {
    using namespace lexer_detail;
    while (p < m_end && isDigit(*p)) {
        ++p;
    }
    if (p < m_end && kClass[byteAt(p)] == cWord) {
        kind = UnitKind::Word;
        return scanWord(p);
    }
    kind = UnitKind::Number;
    if (p < m_end && *p == '.') {
        ++p;
        while (p < m_end && isDigit(*p)) {
            ++p;
        }
    }
    if (p < m_end && (*p == 'e' || *p == 'E')) {
        const char* e = p + 1;
        if (e < m_end && (*e == '+' || *e == '-')) {
            ++e;
        }
        if (e < m_end && isDigit(*e)) {
            p = e;
            while (p < m_end && isDigit(*p)) {
                ++p;
            }
        }
    }
    return p;
}

// Ends after LF, or after CR and one directly following LF or CR. A plain loop: searching for
// LF alone would rescan the rest of a CR-only text at every comment.
const char* Lexer::scanLineComment(const char* p) const {
    p += 2;
    while (p < m_end && *p != '\n' && *p != '\r') {
        ++p;
    }
    if (p == m_end) {
        return p;
    }
    if (*p == '\r' && p + 1 < m_end && (p[1] == '\n' || p[1] == '\r')) {
        return p + 2;
    }
    return p + 1;
}

const char* Lexer::scanBlockComment(const char* p) const {
    p += 2;
    while (p < m_end) {
        const char* star =
            static_cast<const char*>(std::memchr(p, '*', static_cast<std::size_t>(m_end - p)));
        if (!star) {
            break;
        }
        if (star + 1 < m_end && star[1] == '/') {
            return star + 2;
        }
        p = star + 1;
    }
    return m_end;
}

const char* Lexer::scanQuoted(const char* p) const {
    const char quote = *p++;
    while (p < m_end) {
        const char* q =
            static_cast<const char*>(std::memchr(p, quote, static_cast<std::size_t>(m_end - p)));
        if (!q) {
            break;
        }
        if (q + 1 < m_end && q[1] == quote) {
            p = q + 2;
            continue;
        }
        return q + 1;
    }
    return m_end;
}

const char* Lexer::scanBracketed(const char* p) const {
    ++p;
    const char* q =
        static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(m_end - p)));
    return q ? q + 1 : m_end;
}

}  // namespace qm
