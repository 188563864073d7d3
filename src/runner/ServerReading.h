#pragma once

#include <QByteArrayView>

namespace qm {

// Where the comment that starts at `at` ("--" or "/*") ends, as the server reads it: block
// comments nest, and "--" runs up to the next LF. An unterminated one runs to the end.
qsizetype serverCommentEnd(QByteArrayView text, qsizetype at);

// Whether the cutter's lexer and the server read every byte of the text alike: as code, as a
// comment, or inside a string or a delimited name. Only blanks may be read differently.
bool readingsAgree(QByteArrayView text);

}  // namespace qm
