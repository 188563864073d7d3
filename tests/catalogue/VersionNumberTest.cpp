#include <gtest/gtest.h>

#include "catalogue/VersionNumber.h"
#include "common/Error.h"

namespace qm {
namespace {

struct VersionCase {
    QString text;
    std::optional<int32_t> value;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text.toStdString() << '"';
}

class VersionNumberRule : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionNumberRule, ParsesOrRefuses) {
    EXPECT_EQ(tryParseVersionNumber(GetParam().text), GetParam().value);
}

constexpr std::nullopt_t kInvalid = std::nullopt;

const VersionCase kCases[] = {
    // decimal
    {"12022", 12022},
    {"012022", 12022},
    {"0010", 10},
    {"0", 0},
    {"-3", -3},
    {"+7", 7},
    {"-0", 0},
    {" 7", 7},
    {"\t \t7", 7},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"00000000000000000000000000002147483647", 2147483647},
    // decimal out of range
    {"2147483648", kInvalid},
    {"-2147483649", kInvalid},
    {"99999999999999999999", kInvalid},
    // hexadecimal, binary, octal with their prefixes; two's complement up to 32 bits
    {"$1F", 31},
    {"$1f", 31},
    {"x1F", 31},
    {"X1f", 31},
    {"0x1F", 31},
    {"0X1F", 31},
    {"%101", 5},
    {"&17", 15},
    {"$FFFFFFFF", -1},
    {"$80000000", INT32_MIN},
    {"$7FFFFFFF", 2147483647},
    {"-$1", -1},
    {"-$FFFFFFFF", 1},
    {"$000000000FFFFFFFF", -1},
    {"%11111111111111111111111111111111", -1},
    {"&37777777777", -1},
    {"$100000000", kInvalid},
    {"%111111111111111111111111111111111", kInvalid},
    {"&40000000000", kInvalid},
    // digits of the wrong base
    {"%102", kInvalid},
    {"&8", kInvalid},
    {"$G", kInvalid},
    {"12A", kInvalid},
    // shape
    {"", kInvalid},
    {" ", kInvalid},
    {"-", kInvalid},
    {"+-1", kInvalid},
    {"--1", kInvalid},
    {"$", kInvalid},
    {"0x", kInvalid},
    {"-0x", kInvalid},
    {"7 ", kInvalid},
    {"7\t", kInvalid},
    {"7-", kInvalid},
    {"1 2", kInvalid},
    {"- 1", kInvalid},
    {"$ 1", kInvalid},
    {"\n7", kInvalid},
    {"1.0", kInvalid},
    {"1e3", kInvalid},
    {QStringLiteral("\uFEFF7"), kInvalid},
    {QStringLiteral("\u0661"), kInvalid},  // a digit, but not an ASCII one
    {QStringLiteral("\uFF17"), kInvalid},
    {QString(QChar(u'\0')) + "7", kInvalid},
    // length limit
    {QString(254, u'0') + "7", 7},
    {QString(255, u'0') + "7", kInvalid},
    {QString(250, u' ') + "12345", 12345},
    {QString(251, u' ') + "12345", kInvalid},
};

INSTANTIATE_TEST_SUITE_P(Cases, VersionNumberRule, ::testing::ValuesIn(kCases));

TEST(VersionNumber, InvalidTextGivesTheConvertError) {
    try {
        parseVersionNumber(QStringLiteral(" 7 "));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EConvertError"));
        EXPECT_EQ(e.message(), QStringLiteral("\" 7 \" is an invalid integer"));
    }
    EXPECT_EQ(parseVersionNumber(QStringLiteral("$10")), 16);
}

TEST(VersionNumber, PlaceholdersInTheTextAreNotExpanded) {
    try {
        parseVersionNumber(QStringLiteral("%1x"));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("\"%1x\" is an invalid integer"));
    }
}

}  // namespace
}  // namespace qm
