#include "runner/ServerReading.h"

#include <cstdint>

#include "runner/Lexer.h"

namespace qm {

namespace {

enum class Reading : std::uint8_t { Code, Comment, Literal };

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A string, a quoted or a bracketed name from its opening byte: the closing one doubled stays
// inside.
qsizetype literalEnd(QByteArrayView text, qsizetype at) {
    const char close = text[at] == '[' ? ']' : text[at];
    for (qsizetype p = at + 1; p < text.size(); ++p) {
        if (text[p] != close) {
            continue;
        }
        if (p + 1 < text.size() && text[p + 1] == close) {
            ++p;
            continue;
        }
        return p + 1;
    }
    return text.size();
}

// One stretch of the text as the server reads it.
struct Span {
    Reading reading;
    qsizetype end;
};

class ServerSpans {
public:
    explicit ServerSpans(QByteArrayView text) : m_text(text) {}

    // The span holding byte `at`, which never goes back.
    Reading at(qsizetype at) {
        while (at >= m_span.end) {
            m_span = spanFrom(m_span.end);
        }
        return m_span.reading;
    }

private:
    Span spanFrom(qsizetype p) const {
        const char c = m_text[p];
        const bool pair = p + 1 < m_text.size();
        if (pair && ((c == '-' && m_text[p + 1] == '-') || (c == '/' && m_text[p + 1] == '*'))) {
            return {Reading::Comment, serverCommentEnd(m_text, p)};
        }
        if (c == '\'' || c == '"' || c == '[') {
            return {Reading::Literal, literalEnd(m_text, p)};
        }
        return {Reading::Code, p + 1};
    }

    QByteArrayView m_text;
    Span m_span{Reading::Code, 0};
};

Reading lexerReading(UnitKind kind) {
    switch (kind) {
        case UnitKind::LineComment:
        case UnitKind::BlockComment:
            return Reading::Comment;
        case UnitKind::Quoted:
        case UnitKind::Bracketed:
            return Reading::Literal;
        default:
            return Reading::Code;
    }
}

}  // namespace

qsizetype serverCommentEnd(QByteArrayView text, qsizetype at) {
    if (text[at] == '-') {
        const qsizetype lf = text.indexOf('\n', at + 2);
        return lf < 0 ? text.size() : lf;
    }
    int depth = 0;
    for (qsizetype p = at; p + 1 < text.size(); ++p) {
        if (text[p] == '/' && text[p + 1] == '*') {
            ++depth;
            ++p;
        } else if (text[p] == '*' && text[p + 1] == '/') {
            ++p;
            if (--depth == 0) {
                return p + 1;
            }
        }
    }
    return text.size();
}

bool readingsAgree(QByteArrayView text) {
    Lexer lexer(text);
    ServerSpans server(text);
    for (LexUnit unit = lexer.next(); unit.kind != UnitKind::End; unit = lexer.next()) {
        const Reading ours = lexerReading(unit.kind);
        for (qsizetype p = unit.begin; p < unit.end; ++p) {
            if (!isBlank(text[p]) && server.at(p) != ours) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace qm
