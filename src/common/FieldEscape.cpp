#include "common/FieldEscape.h"

namespace qm {

namespace {

// The letter COPY writes after a backslash for c; 0 when it has none.
char16_t namedEscape(char16_t c) {
    switch (c) {
        case u'\\':
            return u'\\';
        case u'\t':
            return u't';
        case u'\n':
            return u'n';
        case u'\r':
            return u'r';
        case u'\b':
            return u'b';
        case u'\f':
            return u'f';
        case u'\v':
            return u'v';
        default:
            return 0;
    }
}

}  // namespace

QString escapeField(const QString& field) {
    QString out;
    out.reserve(field.size());
    for (const QChar c : field) {
        const char16_t u = c.unicode();
        if (const char16_t letter = namedEscape(u)) {
            out += u'\\';
            out += QChar(letter);
        } else if (u < 0x20 || u == 0x7F) {
            out += QStringLiteral("\\x%1").arg(static_cast<int>(u), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out;
}

QString unescapeField(const QString& field) {
    QString out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] != u'\\' || i + 1 >= field.size()) {
            out += field[i];
            continue;
        }
        const QChar c = field[++i];
        static const QString from = QStringLiteral("tnrbfv\\");
        static const char16_t to[] = {u'\t', u'\n', u'\r', u'\b', u'\f', u'\v', u'\\'};
        if (const qsizetype k = from.indexOf(c); k >= 0) {
            out += QChar(to[k]);
        } else if (c == u'x' && i + 2 < field.size()) {
            out += QChar(field.mid(i + 1, 2).toUShort(nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qm
