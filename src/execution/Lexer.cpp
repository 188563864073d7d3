#include "execution/Lexer.h"

#include <array>
#include <cstring>

namespace qm {

namespace {

// Byte classes: what the first byte of a unit starts.
enum Class : std::uint8_t {
    cSymbol,
    cSpace,
    cWord,
    cDigit,
    cDot,
    cQuote,
    cBracket,
    cDash,
    cSlash,
    cLess,
    cGreater,
    cBang,
};

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c <= 32; ++c) {
        t[c] = cSpace;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[c] = cWord;
        t[c + ('a' - 'A')] = cWord;
    }
    for (int c : {'_', '$', '@', '#'}) {
        t[c] = cWord;
    }
    // Lead bytes of multi-byte UTF-8 sequences; continuation bytes stay one-byte symbols.
    for (int c = 192; c <= 255; ++c) {
        t[c] = cWord;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[c] = cDigit;
    }
    t['.'] = cDot;
    t['\''] = cQuote;
    t['"'] = cQuote;
    t[']'] = cQuote;
    t['['] = cBracket;
    t['-'] = cDash;
    t['/'] = cSlash;
    t['<'] = cLess;
    t['>'] = cGreater;
    t['!'] = cBang;
    return t;
}

constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

constexpr std::array<bool, 256> makeWordChars() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = kClass[c] == cWord || kClass[c] == cDigit;
    }
    return t;
}

constexpr std::array<bool, 256> kWordChar = makeWordChars();

inline std::uint8_t byteAt(const char* p) {
    return static_cast<std::uint8_t>(*p);
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

Lexer::Lexer(QByteArrayView text)
    : m_begin(text.data()), m_end(text.data() + text.size()), m_pos(text.data()) {}

LexUnit Lexer::next() {
    const char* p = m_pos;
    if (p == m_end) {
        return {UnitKind::End, p - m_begin, p - m_begin};
    }
    UnitKind kind = UnitKind::Symbol;
    const char* q;
    switch (kClass[byteAt(p)]) {
        case cSpace:
            kind = UnitKind::Whitespace;
            q = scanWhitespace(p);
            break;
        case cWord:
            kind = UnitKind::Word;
            q = scanWord(p);
            break;
        case cDigit:
            q = scanNumber(p, kind);
            break;
        case cDot:
            if (p + 1 < m_end && isDigit(p[1])) {
                q = scanNumber(p, kind);
            } else {
                q = p + 1;
            }
            break;
        case cQuote:
            kind = UnitKind::Quoted;
            q = scanQuoted(p);
            break;
        case cBracket:
            kind = UnitKind::Bracketed;
            q = scanBracketed(p);
            break;
        case cDash:
            if (p + 1 < m_end && p[1] == '-') {
                kind = UnitKind::LineComment;
                q = scanLineComment(p);
            } else {
                q = p + 1;
            }
            break;
        case cSlash:
            if (p + 1 < m_end && p[1] == '*') {
                kind = UnitKind::BlockComment;
                q = scanBlockComment(p);
            } else {
                q = p + 1;
            }
            break;
        default:
            q = scanSymbol(p);
            break;
    }
    m_pos = q;
    return {kind, p - m_begin, q - m_begin};
}

const char* Lexer::scanWhitespace(const char* p) const {
    ++p;
    while (p < m_end && byteAt(p) <= 32) {
        ++p;
    }
    return p;
}

const char* Lexer::scanWord(const char* p) const {
    ++p;
    while (p < m_end && kWordChar[byteAt(p)]) {
        ++p;
    }
    return p;
}

// Integer, decimal and exponent forms. An integer directly followed by a word becomes one word
// with it, so "1GO" or "0x1F" are words.
const char* Lexer::scanNumber(const char* p, UnitKind& kind) const {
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

const char* Lexer::scanSymbol(const char* p) const {
    if (p + 1 < m_end) {
        const char a = p[0];
        const char b = p[1];
        const bool pair = (a == '<' && (b == '=' || b == '>')) || (a == '>' && b == '=') ||
                          (a == '!' && (b == '<' || b == '>' || b == '='));
        if (pair) {
            return p + 2;
        }
    }
    return p + 1;
}

}  // namespace qm
