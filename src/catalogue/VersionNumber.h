#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace qm {

// A whole number as text: leading blanks and tabs, an optional sign, an optional base prefix
// ($ x X 0x 0X hexadecimal, % binary, & octal), digits, nothing after them. Non-decimal values
// may use all 32 bits (two's complement). At most 255 characters.
std::optional<int32_t> tryParseVersionNumber(const QString& text);

// As above; throws EConvertError "\"TEXT\" is an invalid integer" for an invalid text.
int32_t parseVersionNumber(const QString& text);

}  // namespace qm
