#pragma once

#include <QString>

namespace qm {

// A name as one tab-separated field of a line, in PostgreSQL's COPY text format: backslash, tab,
// line feed, carriage return, backspace, form feed and vertical tab as \\ \t \n \r \b \f \v, any
// other C0 control character and DEL as \xHH. COPY reads every one of them back, and no name can
// break a line, a column or a terminal.
QString escapeField(const QString& field);

// A field as escapeField wrote it, read back.
QString unescapeField(const QString& field);

}  // namespace qm
