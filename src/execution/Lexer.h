#pragma once

#include <QByteArrayView>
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

}  // namespace qm
