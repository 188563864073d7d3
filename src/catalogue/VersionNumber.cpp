#include "catalogue/VersionNumber.h"

#include "common/Error.h"

namespace qm {

namespace {

constexpr qsizetype kMaxLength = 255;

// The value of an ASCII digit in the base, or -1.
int digitValue(QChar c, int base) {
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9') {
        v = u - u'0';
    } else if (u >= u'a' && u <= u'f') {
        v = u - u'a' + 10;
    } else if (u >= u'A' && u <= u'F') {
        v = u - u'A' + 10;
    }
    return v < base ? v : -1;
}

// Reads the base prefix at pos, moving past it; decimal when there is none.
int readBase(const QString& text, qsizetype& pos) {
    const qsizetype n = text.size();
    if (pos >= n) {
        return 10;
    }
    const QChar c = text[pos];
    if (c == u'$' || c == u'x' || c == u'X') {
        ++pos;
        return 16;
    }
    if (c == u'0' && pos + 1 < n && (text[pos + 1] == u'x' || text[pos + 1] == u'X')) {
        pos += 2;
        return 16;
    }
    if (c == u'%') {
        ++pos;
        return 2;
    }
    if (c == u'&') {
        ++pos;
        return 8;
    }
    return 10;
}

}  // namespace

std::optional<int32_t> tryParseVersionNumber(const QString& text) {
    const qsizetype n = text.size();
    if (n > kMaxLength) {
        return std::nullopt;
    }
    qsizetype pos = 0;
    while (pos < n && (text[pos] == u' ' || text[pos] == u'\t')) {
        ++pos;
    }
    bool negative = false;
    if (pos < n && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    const int base = readBase(text, pos);
    if (pos >= n) {
        return std::nullopt;
    }
    // Decimal values are bounded by the signed range; other bases may fill all 32 bits.
    const uint64_t limit = base != 10 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t value = 0;
    for (; pos < n; ++pos) {
        const int d = digitValue(text[pos], base);
        if (d < 0) {
            return std::nullopt;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (value > limit) {
            return std::nullopt;
        }
    }
    const uint32_t bits = static_cast<uint32_t>(value);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

int32_t parseVersionNumber(const QString& text) {
    if (const auto value = tryParseVersionNumber(text)) {
        return *value;
    }
    throw Error(kind::Convert, QStringLiteral("\"%1\" is an invalid integer").arg(text));
}

}  // namespace qm
