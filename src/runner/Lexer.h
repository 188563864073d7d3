#pragma once

#include <QByteArrayView>
#include <array>
#include <cstdint>

namespace qm {

enum class UnitKind : std::uint8_t {
    Whitespace,
    LineComment,
    BlockComment,
    Quoted,     // ' " or ] with the quote doubled inside
    Bracketed,  // [name]
    Word,
    Number,
    Symbol,
    End,
};

// One lexical unit of a script: its kind and its byte range [begin, end).
struct LexUnit {
    UnitKind kind;
    qsizetype begin;
    qsizetype end;

    qsizetype size() const { return end - begin; }
};

// Cuts script text into lexical units, left to right over its UTF-8 bytes. Works on the caller's
// bytes without copying; the text must outlive the lexer.
class Lexer {
public:
    explicit Lexer(QByteArrayView text);

    // The next unit; at the end of the text an End unit, again on every later call.
    LexUnit next();

private:
    const char* scanWhitespace(const char* p) const;
    const char* scanWord(const char* p) const;
    const char* scanNumber(const char* p, UnitKind& kind) const;
    const char* scanLineComment(const char* p) const;
    const char* scanBlockComment(const char* p) const;
    const char* scanQuoted(const char* p) const;
    const char* scanBracketed(const char* p) const;
    const char* scanSymbol(const char* p) const;

    const char* m_begin;
    const char* m_end;
    const char* m_pos;
};

namespace lexer_detail {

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

inline constexpr std::array<std::uint8_t, 256> kClass = makeClasses();

constexpr std::array<bool, 256> makeWordChars() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = kClass[c] == cWord || kClass[c] == cDigit;
    }
    return t;
}

inline constexpr std::array<bool, 256> kWordChar = makeWordChars();

inline std::uint8_t byteAt(const char* p) {
    return static_cast<std::uint8_t>(*p);
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace lexer_detail

// The lexer's hot path is inline: the cutter calls it once per unit.
inline Lexer::Lexer(QByteArrayView text)
    : m_begin(text.data()), m_end(text.data() + text.size()), m_pos(text.data()) {}

inline LexUnit Lexer::next() {
    using namespace lexer_detail;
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

inline const char* Lexer::scanWhitespace(const char* p) const {
    using namespace lexer_detail;
    ++p;
    while (p < m_end && byteAt(p) <= 32) {
        ++p;
    }
    return p;
}

inline const char* Lexer::scanWord(const char* p) const {
    using namespace lexer_detail;
    ++p;
    while (p < m_end && kWordChar[byteAt(p)]) {
        ++p;
    }
    return p;
}

inline const char* Lexer::scanSymbol(const char* p) const {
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
