// A name written as a field and read back is the same name, and the field holds nothing that
// could break a line, a column or a terminal.
#include <gtest/gtest.h>

#include "common/FieldEscape.h"

namespace qm {
namespace {

struct Case {
    QString plain;
    QString field;
};

const Case kCases[] = {
    {QString(), QString()},
    {QStringLiteral("01_base"), QStringLiteral("01_base")},
    {QStringLiteral("a\\b"), QStringLiteral("a\\\\b")},
    {QStringLiteral("a\tb"), QStringLiteral("a\\tb")},
    {QStringLiteral("line\nnext"), QStringLiteral("line\\nnext")},
    {QStringLiteral("cr\r"), QStringLiteral("cr\\r")},
    {QStringLiteral("\b\f\v"), QStringLiteral("\\b\\f\\v")},
    {QString(QChar(0x01)), QStringLiteral("\\x01")},
    {QStringLiteral("esc\x1b[2J"), QStringLiteral("esc\\x1b[2J")},
    {QString(QChar(0x1F)) + u'z', QStringLiteral("\\x1fz")},
    {QString(QChar(0x7F)), QStringLiteral("\\x7f")},
    {QStringLiteral("x41"), QStringLiteral("x41")},
    {QStringLiteral("\\x41"), QStringLiteral("\\\\x41")},
    {QStringLiteral("ação ü €"), QStringLiteral("ação ü €")},
    {QString::fromUtf8("\xF0\x9F\x98\x80.sql"), QString::fromUtf8("\xF0\x9F\x98\x80.sql")},
    {QString(QChar(0x00)), QStringLiteral("\\x00")},
};

TEST(FieldEscapeTest, EachNameHasItsFieldAndComesBackFromIt) {
    for (const Case& c : kCases) {
        EXPECT_EQ(escapeField(c.plain), c.field) << c.plain.toStdString();
        EXPECT_EQ(unescapeField(c.field), c.plain) << c.field.toStdString();
    }
}

TEST(FieldEscapeTest, EveryCharacterUpToLatin1RoundTripsAndNoControlStaysInTheField) {
    QString all;
    for (char16_t u = 0; u < 0x100; ++u) {
        all += QChar(u);
    }
    // Each alone and all in one, so an escape cannot swallow its neighbour.
    for (const QChar c : all) {
        EXPECT_EQ(unescapeField(escapeField(QString(c))), QString(c)) << int(c.unicode());
    }
    const QString field = escapeField(all + all);
    EXPECT_EQ(unescapeField(field), all + all);
    for (const QChar c : field) {
        EXPECT_FALSE(c.unicode() < 0x20 || c.unicode() == 0x7F) << int(c.unicode());
    }
}

TEST(FieldEscapeTest, ABackslashAtTheEndOrBeforeAnUnknownLetterIsKept) {
    EXPECT_EQ(unescapeField(QStringLiteral("end\\")), QStringLiteral("end\\"));
    EXPECT_EQ(unescapeField(QStringLiteral("\\q")), QStringLiteral("q"));
    EXPECT_EQ(unescapeField(QStringLiteral("\\x4")), QStringLiteral("x4"));
}

}  // namespace
}  // namespace qm
