#include "runner/BatchShape.h"

#include <array>
#include <initializer_list>

#include "runner/ServerReading.h"

namespace qm {

namespace {

// The only white space allowed between the words: anything else (a form feed, a no-break or
// other Unicode space) may be read otherwise by the server.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '@' || c == '#' || c == '$' || u >= 0x80;
}

// One token of the closed grammar, read as the server reads the text.
struct Token {
    enum Kind { Word, Number, Comma, Semicolon, Minus, End, Foreign } kind;
    QByteArrayView text;
};

// Reads the words of a batch's start: white space and comments are skipped as the server skips
// them (block comments nest, "--" runs to the line's end); a string, a bracket, a variable or
// any byte the grammar does not name is Foreign.
class Tokens {
public:
    explicit Tokens(QByteArrayView text) : m_text(text) {}

    Token next() {
        skipBlanksAndComments();
        if (m_pos >= m_text.size()) {
            return {Token::End, {}};
        }
        const qsizetype start = m_pos;
        const char c = m_text[m_pos];
        if (c >= '0' && c <= '9') {
            return word(start, Token::Number);
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
            return word(start, Token::Word);
        }
        ++m_pos;
        switch (c) {
            case ',':
                return {Token::Comma, m_text.sliced(start, 1)};
            case ';':
                return {Token::Semicolon, m_text.sliced(start, 1)};
            case '-':
                return {Token::Minus, m_text.sliced(start, 1)};
            default:
                return {Token::Foreign, m_text.sliced(start, 1)};
        }
    }

    // What directly follows the last token: the end, white space, ";" or a comment.
    bool atBoundary() const {
        if (m_pos >= m_text.size()) {
            return true;
        }
        const char c = m_text[m_pos];
        return isBlank(c) || c == ';' || startsComment(m_pos);
    }

private:
    // A word (or number) runs over every byte the server takes into a name; a digit run with
    // letters in it, or a word with a byte outside ASCII, is no token of the grammar.
    Token word(qsizetype start, Token::Kind kind) {
        bool plain = true;
        while (m_pos < m_text.size() && isWordByte(m_text[m_pos])) {
            const char c = m_text[m_pos];
            const bool digit = c >= '0' && c <= '9';
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            plain = plain && (kind == Token::Number ? digit : digit || letter);
            ++m_pos;
        }
        return {plain ? kind : Token::Foreign, m_text.sliced(start, m_pos - start)};
    }

    bool startsComment(qsizetype at) const {
        if (at + 1 >= m_text.size()) {
            return false;
        }
        return (m_text[at] == '-' && m_text[at + 1] == '-') ||
               (m_text[at] == '/' && m_text[at + 1] == '*');
    }

    void skipBlanksAndComments() {
        for (;;) {
            while (m_pos < m_text.size() && isBlank(m_text[m_pos])) {
                ++m_pos;
            }
            if (!startsComment(m_pos)) {
                return;
            }
            m_pos = serverCommentEnd(m_text, m_pos);
        }
    }

    QByteArrayView m_text;
    qsizetype m_pos = 0;
};

bool is(const Token& t, QByteArrayView word) {
    return t.kind == Token::Word && t.text.compare(word, Qt::CaseInsensitive) == 0;
}

bool isOneOf(const Token& t, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (is(t, w)) {
            return true;
        }
    }
    return false;
}

// The options set with ON or OFF that change how the session reads and runs what follows, and
// nothing in the database. Options that stop later statements from running (NOEXEC, FMTONLY,
// PARSEONLY, SHOWPLAN_...) are left out: a transaction "opened" after them never is.
bool isOnOffOption(const Token& t) {
    return isOneOf(
        t, {"ANSI_DEFAULTS", "ANSI_NULL_DFLT_OFF", "ANSI_NULL_DFLT_ON", "ANSI_NULLS",
            "ANSI_PADDING", "ANSI_WARNINGS", "ARITHABORT", "ARITHIGNORE", "CONCAT_NULL_YIELDS_NULL",
            "CURSOR_CLOSE_ON_COMMIT", "FORCEPLAN", "IMPLICIT_TRANSACTIONS", "NOCOUNT",
            "NUMERIC_ROUNDABORT", "QUOTED_IDENTIFIER", "XACT_ABORT"});
}

// An optional minus, then digits.
bool isWholeNumber(Tokens& tokens, Token t) {
    if (t.kind == Token::Minus) {
        t = tokens.next();
    }
    return t.kind == Token::Number;
}

// SET TRANSACTION ISOLATION LEVEL ..., after TRANSACTION.
bool isolationLevel(Tokens& tokens) {
    if (!is(tokens.next(), "ISOLATION") || !is(tokens.next(), "LEVEL")) {
        return false;
    }
    const Token level = tokens.next();
    if (is(level, "READ")) {
        return isOneOf(tokens.next(), {"COMMITTED", "UNCOMMITTED"});
    }
    if (is(level, "REPEATABLE")) {
        return is(tokens.next(), "READ");
    }
    return isOneOf(level, {"SNAPSHOT", "SERIALIZABLE"});
}

// The rest of a SET statement of the session's options, after SET.
bool sessionOption(Tokens& tokens) {
    Token t = tokens.next();
    if (is(t, "TRANSACTION")) {
        return isolationLevel(tokens);
    }
    if (is(t, "LOCK_TIMEOUT")) {
        return isWholeNumber(tokens, tokens.next());
    }
    if (is(t, "DEADLOCK_PRIORITY")) {
        const Token level = tokens.next();
        return isOneOf(level, {"LOW", "NORMAL", "HIGH"}) || isWholeNumber(tokens, level);
    }
    for (;;) {
        if (!isOnOffOption(t)) {
            return false;
        }
        t = tokens.next();
        if (t.kind == Token::Comma) {
            t = tokens.next();
            continue;
        }
        return isOneOf(t, {"ON", "OFF"});
    }
}

// The closed grammar of a batch's start, read as the server reads it.
BatchShape grammarShape(QByteArrayView text) {
    Tokens tokens(text);
    for (Token t = tokens.next(); t.kind != Token::End; t = tokens.next()) {
        if (t.kind == Token::Semicolon) {
            continue;
        }
        if (is(t, "SET")) {
            if (!sessionOption(tokens)) {
                return BatchShape::Other;
            }
            continue;
        }
        if (is(t, "BEGIN")) {
            const Token what = tokens.next();
            return isOneOf(what, {"TRAN", "TRANSACTION"}) && tokens.atBoundary()
                       ? BatchShape::OpensTransaction
                       : BatchShape::Other;
        }
        return BatchShape::Other;
    }
    return BatchShape::SessionOptions;
}

}  // namespace

BatchShape batchShape(QByteArrayView text) {
    const BatchShape shape = grammarShape(text);
    if (shape == BatchShape::Other || !readingsAgree(text)) {
        return BatchShape::Other;
    }
    return shape;
}

}  // namespace qm
