#include "execution/BatchShape.h"

#include "execution/Lexer.h"

namespace qm {

namespace {

// The batch's units that mean something: no white space, no comments.
class Words {
public:
    explicit Words(QByteArrayView text) : m_text(text), m_lexer(text) {}

    LexUnit next() {
        for (;;) {
            const LexUnit unit = m_lexer.next();
            if (unit.kind != UnitKind::Whitespace && unit.kind != UnitKind::LineComment &&
                unit.kind != UnitKind::BlockComment) {
                return unit;
            }
        }
    }
    bool is(const LexUnit& unit, QByteArrayView word) const {
        return (unit.kind == UnitKind::Word || unit.kind == UnitKind::Symbol) &&
               text(unit).compare(word, Qt::CaseInsensitive) == 0;
    }
    // A name, not a variable.
    bool isName(const LexUnit& unit) const {
        return unit.kind == UnitKind::Word && !text(unit).startsWith('@');
    }

private:
    QByteArrayView text(const LexUnit& unit) const {
        return m_text.sliced(unit.begin, unit.size());
    }

    QByteArrayView m_text;
    Lexer m_lexer;
};

bool isNumber(Words& words, LexUnit unit) {
    if (words.is(unit, "-")) {
        unit = words.next();
    }
    return unit.kind == UnitKind::Number;
}

// SET TRANSACTION ISOLATION LEVEL ..., after TRANSACTION.
bool isolationLevel(Words& words) {
    if (!words.is(words.next(), "ISOLATION") || !words.is(words.next(), "LEVEL")) {
        return false;
    }
    const LexUnit level = words.next();
    if (words.is(level, "READ")) {
        const LexUnit which = words.next();
        return words.is(which, "COMMITTED") || words.is(which, "UNCOMMITTED");
    }
    if (words.is(level, "REPEATABLE")) {
        return words.is(words.next(), "READ");
    }
    return words.is(level, "SNAPSHOT") || words.is(level, "SERIALIZABLE");
}

// The rest of a SET statement of the session's options, after SET.
bool sessionOption(Words& words) {
    LexUnit unit = words.next();
    if (words.is(unit, "TRANSACTION")) {
        return isolationLevel(words);
    }
    if (words.is(unit, "LOCK_TIMEOUT")) {
        return isNumber(words, words.next());
    }
    if (words.is(unit, "DEADLOCK_PRIORITY")) {
        const LexUnit level = words.next();
        return words.is(level, "LOW") || words.is(level, "NORMAL") || words.is(level, "HIGH") ||
               isNumber(words, level);
    }
    // One or more option names (a table's for IDENTITY_INSERT), then ON or OFF.
    for (;;) {
        if (!words.isName(unit)) {
            return false;
        }
        unit = words.next();
        if (words.is(unit, ",")) {
            unit = words.next();
            continue;
        }
        if (words.is(unit, "ON") || words.is(unit, "OFF")) {
            return true;
        }
    }
}

}  // namespace

BatchShape batchShape(QByteArrayView text) {
    Words words(text);
    for (LexUnit unit = words.next(); unit.kind != UnitKind::End; unit = words.next()) {
        if (words.is(unit, ";")) {
            continue;
        }
        if (words.is(unit, "SET")) {
            if (!sessionOption(words)) {
                return BatchShape::Other;
            }
            continue;
        }
        if (words.is(unit, "BEGIN")) {
            const LexUnit what = words.next();
            return words.is(what, "TRAN") || words.is(what, "TRANSACTION")
                       ? BatchShape::OpensTransaction
                       : BatchShape::Other;
        }
        return BatchShape::Other;
    }
    return BatchShape::SessionOptions;
}

}  // namespace qm
