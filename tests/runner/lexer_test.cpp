/*
 * Checks how SQL text is cut into units. Each table row pairs a text with the exact kinds and
 * bytes expected; lex() drains a lexer into such a list and the parameterised test compares the
 * two. In the rows the units, laid end to end, give back the whole text, whitespace and comments
 * included, so a change that drops or overlaps bytes shows up here. The end marker is left out of
 * that list and has two tests of its own.
 */
#include "runner/Lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "RecordingExecutor.h"

using namespace std::string_literals;
using qm::UnitKind;

namespace {

using Units = std::vector<std::pair<UnitKind, QByteArray>>;

// Stops at the first End unit, so a lexer that never gave one would hang here. The bytes come from
// the text itself through begin and size, which tests the positions as well as the kinds.
Units lex(const QByteArray& text) {
    Units units;
    qm::Lexer lexer(text);
    for (qm::LexUnit u = lexer.next(); u.kind != UnitKind::End; u = lexer.next()) {
        units.emplace_back(u.kind, text.sliced(u.begin, u.size()));
    }
    return units;
}

constexpr auto WS = UnitKind::Whitespace;
constexpr auto LC = UnitKind::LineComment;
constexpr auto BC = UnitKind::BlockComment;
constexpr auto QT = UnitKind::Quoted;
constexpr auto BR = UnitKind::Bracketed;
constexpr auto WD = UnitKind::Word;
constexpr auto NM = UnitKind::Number;
constexpr auto SY = UnitKind::Symbol;

struct LexCase {
    const char* name;
    // A std::string, so that a row written with the s suffix can hold a NUL byte.
    std::string text;
    Units units;
};

class LexerUnits : public testing::TestWithParam<LexCase> {};

TEST_P(LexerUnits, CutsTextIntoUnits) {
    const LexCase& c = GetParam();
    EXPECT_EQ(lex(bytes(c.text)), c.units);
}

// In "-- a\r\r\nx" the comment takes CR CR as its break and the LF left over is whitespace. In "[a
// ]]b]" the name ends at the first ], and the next ] opens a quoted unit. "1.5e-3" is a Number,
// but "1e5", with no point, is a Word.
const LexCase kLexCases[] = {
    {"WhitespaceIsCodesZeroTo32", " \t\x01\0\x20x"s, {{WS, bytes(" \t\x01\0\x20"s)}, {WD, "x"}}},
    {"LineCommentEndsAfterLf", "-- a\nx", {{LC, "-- a\n"}, {WD, "x"}}},
    {"LineCommentTakesCrLf", "-- a\r\nx", {{LC, "-- a\r\n"}, {WD, "x"}}},
    {"LineCommentTakesCrCr", "-- a\r\r\nx", {{LC, "-- a\r\r"}, {WS, "\n"}, {WD, "x"}}},
    {"LineCommentLoneCr", "--a\rx", {{LC, "--a\r"}, {WD, "x"}}},
    {"LineCommentToEnd", "x--", {{WD, "x"}, {LC, "--"}}},
    {"SingleHyphenIsSymbol",
     "a-b - -",
     {{WD, "a"}, {SY, "-"}, {WD, "b"}, {WS, " "}, {SY, "-"}, {WS, " "}, {SY, "-"}}},
    {"BlockCommentsDoNotNest",
     "/* a /* b */ c */",
     {{BC, "/* a /* b */"}, {WS, " "}, {WD, "c"}, {WS, " "}, {SY, "*"}, {SY, "/"}}},
    {"BlockCommentUnterminated", "x/* a\r\nGO", {{WD, "x"}, {BC, "/* a\r\nGO"}}},
    {"SlashStarSlashDoesNotClose", "/*/ x", {{BC, "/*/ x"}}},
    {"SlashIsSymbol", "a/b", {{WD, "a"}, {SY, "/"}, {WD, "b"}}},
    {"ApostropheDoubledInside", "'it''s'x", {{QT, "'it''s'"}, {WD, "x"}}},
    {"EmptyString", "''", {{QT, "''"}}},
    {"DoubleQuoteDoubledInside", "\"a\"\"b\" x", {{QT, "\"a\"\"b\""}, {WS, " "}, {WD, "x"}}},
    {"ClosingBracketQuotes", "]a]]b]c", {{QT, "]a]]b]"}, {WD, "c"}}},
    {"QuoteUnterminated", "'a''\r\nGO", {{QT, "'a''\r\nGO"}}},
    {"BracketedNameToFirstClose", "[a ]]b]", {{BR, "[a ]"}, {QT, "]b]"}}},
    {"BracketedNameUnterminated", "[a b", {{BR, "[a b"}}},
    {"WordCharacters",
     "_x$1 @v #t @@rc",
     {{WD, "_x$1"}, {WS, " "}, {WD, "@v"}, {WS, " "}, {WD, "#t"}, {WS, " "}, {WD, "@@rc"}}},
    {"LeadBytesWordContinuationBytesSymbols",
     "\xC3\xA9t\xC3\xA9",
     {{WD, "\xC3"}, {SY, "\xA9"}, {WD, "t\xC3"}, {SY, "\xA9"}}},
    {"Numbers",
     "12 1.5 .5 1.5e-3 1.",
     {{NM, "12"},
      {WS, " "},
      {NM, "1.5"},
      {WS, " "},
      {NM, ".5"},
      {WS, " "},
      {NM, "1.5e-3"},
      {WS, " "},
      {NM, "1."}}},
    {"IntegerJoinsFollowingWord",
     "1GO 0x1F 1e5",
     {{WD, "1GO"}, {WS, " "}, {WD, "0x1F"}, {WS, " "}, {WD, "1e5"}}},
    {"DotStartingNoNumber", ". .x", {{SY, "."}, {WS, " "}, {SY, "."}, {WD, "x"}}},
    {"TwoCharacterSymbols",
     "<=>=<>!<!>!=",
     {{SY, "<="}, {SY, ">="}, {SY, "<>"}, {SY, "!<"}, {SY, "!>"}, {SY, "!="}}},
    {"OtherSymbolsSingle",
     "<<=!!;(=",
     {{SY, "<"}, {SY, "<="}, {SY, "!"}, {SY, "!"}, {SY, ";"}, {SY, "("}, {SY, "="}}},
};

// GoogleTest wants each name once, made of letters, digits and underscores, so a new row's name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, LexerUnits, testing::ValuesIn(kLexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The marker is an empty unit placed at the text's length, and asking again gives it again.
TEST(Lexer, EndMarkerRepeatsAtEnd) {
    const QByteArray text = "ab";
    qm::Lexer lexer(text);
    EXPECT_EQ(lexer.next().kind, WD);
    for (int i = 0; i < 2; ++i) {
        const qm::LexUnit end = lexer.next();
        EXPECT_EQ(end.kind, UnitKind::End);
        EXPECT_EQ(end.begin, 2);
        EXPECT_EQ(end.size(), 0);
    }
}

TEST(Lexer, EmptyTextIsOnlyEndMarker) {
    qm::Lexer lexer(QByteArrayView{});
    EXPECT_EQ(lexer.next().kind, UnitKind::End);
}

}  // namespace
