/*
 * Pins down where a script is split at GO and which whitespace is left out of the batches. One
 * table of scripts drives two checks: the batches from cutBatches must equal the expected ones,
 * and they must equal those rebuilt from the pieces of cutPieces. A final test takes one mixed
 * script and checks the pieces themselves, which must follow each other without gap or overlap. A
 * change to the splitting rules therefore has to reach both functions, or the two stop agreeing.
 */
#include "runner/BatchCutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordingExecutor.h"

using namespace std::string_literals;

namespace {

// Copies the list into a plain vector so that a whole result is compared at once, including the
// number of batches.
std::vector<QByteArray> cut(const QByteArray& text) {
    const qm::BatchList list = qm::cutBatches(text);
    std::vector<QByteArray> batches;
    for (int i = 0; i < list.count(); ++i) {
        batches.push_back(list.text(i));
    }
    return batches;
}

// The batches as the unit-by-unit cut keeps them; cutBatches takes a faster road to the same.
std::vector<QByteArray> keptByUnits(const QByteArray& text) {
    std::vector<QByteArray> batches;
    for (const qm::CutPiece& p : qm::cutPieces(text)) {
        if (p.role == qm::PieceRole::Kept) {
            // Batch numbers start at 0, so the first piece of batch 1 grows the vector to two
            // entries. This relies on numbers that never go down: a smaller one would shrink the
            // vector and lose later batches.
            batches.resize(static_cast<std::size_t>(p.batch) + 1);
            // Appending is needed because a batch need not be one stretch of the script: "select 1
            // ;" loses its blank and is joined from "select 1" and ";".
            batches[static_cast<std::size_t>(p.batch)] += text.sliced(p.unit.begin, p.unit.size());
        }
    }
    return batches;
}

struct CutCase {
    const char* name;
    // Held as std::string so that a script written with the s suffix keeps its NUL bytes; a plain
    // literal would end at the first one.
    std::string script;
    std::vector<QByteArray> batches;
};

class Cutting : public testing::TestWithParam<CutCase> {};

TEST_P(Cutting, GivesBatchesAsCut) {
    const CutCase& c = GetParam();
    EXPECT_EQ(cut(bytes(c.script)), c.batches);
}

TEST_P(Cutting, AgreesWithUnitByUnitCut) {
    const QByteArray text = bytes(GetParam().script);
    EXPECT_EQ(cut(text), keptByUnits(text));
}

// GO needs no line of its own: "GO 5" splits and leaves "5" as the next batch. What stands right
// before it matters: "1.5GO 2" splits after the decimal, while "select 1GO" and "1e5GO" stay
// whole. Whitespace before a GO stays in the batch, but it is dropped at the end of the last
// batch, at the start of a batch and before a semicolon. Stretches left with nothing make no
// batch, so repeated GO lines add none.
const CutCase kCutCases[] = {
    {"EmptyScript", "", {}},
    {"WhitespaceOnly", " \r\n\t\r\n", {}},
    {"OnlyGoLines", "GO\r\ngo\r\n", {}},
    {"NoGoIsOneTrimmedBatch", "\r\n  select 1\r\nselect 2\r\n\r\n", {"select 1\r\nselect 2"}},
    {"LineBreakBeforeGoStays", "select 1\r\nGO\r\nselect 2\r\n", {"select 1\r\n", "select 2"}},
    {"EndingWithGoHasNoTail", "select 1\r\nGO\r\n", {"select 1\r\n"}},
    {"FirstLineGoAndDoubleGo", "GO\r\nGO\r\na\r\nGO\r\nGO\r\nb\r\n", {"a\r\n", "b"}},
    {"AnyLetterCase", "a\r\ngo\r\nb\r\nGo\r\nc\r\ngO\r\nd", {"a\r\n", "b\r\n", "c\r\n", "d"}},
    {"GoInMiddleOfLine", "select 1 GO select 2\r\n", {"select 1 ", "select 2"}},
    {"GoFollowedByNumber", "a\r\nGO 5\r\n", {"a\r\n", "5"}},
    {"GoFollowedBySemicolon", "a\r\nGO;\r\nb", {"a\r\n", ";\r\nb"}},
    {"GoAfterSymbolSeparates", "a=1;GO(b)", {"a=1;", "(b)"}},
    {"GoInBlockComment", "a /* GO */ b", {"a /* GO */ b"}},
    {"GoInLineComment", "a -- x GO\r\nb", {"a -- x GO\r\nb"}},
    {"GoInStrings", "a 'GO' \"GO\" [GO] ]GO] b", {"a 'GO' \"GO\" [GO] ]GO] b"}},
    {"LongerWordsContainingGo",
     "GOTO x GOx xGO GO_1 @GO #GO $GO",
     {"GOTO x GOx xGO GO_1 @GO #GO $GO"}},
    {"GoRightAfterInteger", "select 1GO", {"select 1GO"}},
    {"GoAfterIntegerAndBlank", "select 1 GO 2", {"select 1 ", "2"}},
    {"GoAfterContinuationByte", "\xA9GO x", {"\xA9", "x"}},
    {"UnterminatedStringSwallowsGo", "a 'x\r\nGO\r\nb", {"a 'x\r\nGO\r\nb"}},
    {"UnterminatedCommentSwallowsGo", "a\r\n/* x\r\nGO\r\n", {"a\r\n/* x\r\nGO\r\n"}},
    {"WhitespaceBeforeSemicolonLeftOut",
     "select 1 ;\r\nselect 2\t\r\n ;",
     {"select 1;\r\nselect 2;"}},
    {"GapsBetweenLongAndShortStretches",
     "select a_rather_long_column_name ;x ;\r\nGO\r\nb ;",
     {"select a_rather_long_column_name;x;\r\n", "b;"}},
    {"WhitespaceBeforeOtherSymbolsKept", "a ,b ;c", {"a ,b;c"}},
    {"CommentOnlyBatch", "-- just a note\r\nGO\r\nb", {"-- just a note\r\n", "b"}},
    {"LeadingWhitespaceAfterGoLeftOut", "GO\r\n\t  x", {"x"}},
    {"TailLosesTrailingWhitespace", "a\r\nGO\r\nb  \r\n\r\n", {"a\r\n", "b"}},
    {"WhitespaceAfterCommentKept", "a -- c\r\n  GO", {"a -- c\r\n  "}},
    // A NUL is whitespace to the lexer, but a run holding one stays in the batch, which the
    // runner then refuses: trimming it would send the batch without it.
    {"NulBytesAtEitherEndStay", "\0a\0GO\0b\0"s, {bytes("\0a\0"s), bytes("\0b\0"s)}},
    {"NulBetweenGosIsABatch", "a\r\nGO \0\r\nGO\r\nb"s, {"a\r\n", bytes(" \0\r\n"s), "b"}},
    {"NulBeforeSemicolonStays", "a \0;b  \r\n"s, {bytes("a \0;b"s)}},
    {"LoneCrBreaks", "a\rGO\rb\r", {"a\r", "b"}},
    {"GoRightAfterDecimal", "x = 1.5GO 2", {"x = 1.5", "2"}},
    {"GoRightAfterExponent", "1.5e3GO x 1e5GO", {"1.5e3", "x 1e5GO"}},
    {"GoRightAfterLeadingDot", ".5GO x", {".5", "x"}},
    {"DigitsAndGoInsideWords", "t1GO a9go b_1 go", {"t1GO a9go b_1 "}},
    {"GoRightAfterQuotedAndBracketed", "'x'GO [t]GO y", {"'x'", "[t]", "y"}},
    {"WhitespaceAfterCommentBeforeSemicolon",
     "a -- c\r\n  ;b /* d */ ;",
     {"a -- c\r\n;b /* d */;"}},
    {"DoubledQuotesThenGo",
     "'a''' GO \"b\"\"\"GO ]c]]]GO d",
     {"'a''' ", "\"b\"\"\"", "]c]]]", "d"}},
    {"DoubledQuoteNeverClosedSwallowsGo", "a 'x'' GO b", {"a 'x'' GO b"}},
    {"UnterminatedNameSwallowsGo", "a [b\r\nGO\r\nc", {"a [b\r\nGO\r\nc"}},
    {"TailAfterStringLosesWhitespace", "a 'x'  \r\n", {"a 'x'"}},
};

INSTANTIATE_TEST_SUITE_P(Table, Cutting, testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every byte is in exactly one piece, and the kept pieces form the batches.
TEST(CutPieces, CoverTheTextAndMatchTheBatches) {
    // Five GOs, of which the two inside comments must not split. The first follows only blanks and
    // the third comes straight after the second, so neither ends a batch. What remains is the
    // select up to its semicolon and line break, then the batch starting with "5".
    const QByteArray text =
        "  GO\r\nselect [a b] from t -- GO\r\nwhere x = 'it''s' ;\r\nGO\r\nGO 5 /* GO */\r\n \r\n";
    const std::vector<qm::CutPiece> pieces = qm::cutPieces(text);
    QByteArray whole;
    std::vector<QByteArray> batches;
    for (const qm::CutPiece& p : pieces) {
        const QByteArray piece = text.sliced(p.unit.begin, p.unit.size());
        // Each piece must begin where the bytes gathered so far end, which rules out gaps and
        // overlaps.
        EXPECT_EQ(p.unit.begin, whole.size());
        whole += piece;
        if (p.role == qm::PieceRole::Kept) {
            batches.resize(static_cast<std::size_t>(p.batch) + 1);
            batches[static_cast<std::size_t>(p.batch)] += piece;
        } else {
            // Separators and left-out whitespace belong to no batch and carry -1, so the number
            // may serve as an index only for kept pieces.
            EXPECT_EQ(p.batch, -1);
        }
        if (p.role == qm::PieceRole::Separator) {
            EXPECT_EQ(piece.toUpper(), "GO");
        }
    }
    EXPECT_EQ(whole, text);
    EXPECT_EQ(batches, cut(text));
    // The comparison above would also pass if both cuts were wrong in the same way; the fixed
    // count does not depend on either.
    EXPECT_EQ(batches.size(), 2u);
}

}  // namespace
