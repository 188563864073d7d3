#pragma once

#include <QString>
#include <optional>

namespace qm {

// A character of a text that the program's SQL cannot carry to the server as it is.
struct UnsendableCharacter {
    qsizetype index = 0;     // in UTF-16 code units, from 0
    qsizetype position = 0;  // in characters, from 1, as an operator counts them
    char16_t unit = 0;
};

// The first NUL (the client library ends a command's text there) or half of a surrogate pair
// (it has no UTF-8 form) in `text`; none when every character can go.
std::optional<UnsendableCharacter> firstUnsendable(const QString& text);

// "U+0000" and the like.
QString codePointText(char16_t unit);

}  // namespace qm
