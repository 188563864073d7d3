#pragma once

#include <QString>

namespace qm {

// Statement texts both the tracking store and the run journal build.

// A value as an N'...' literal: every single quote doubled, and a character the command text
// cannot carry (see firstUnsendable) as "' + nchar(code) + N'".
QString textLiteral(const QString& value);

// The insert that records a script; the patch run sends it in the round trip that restores the
// session after the script.
QString recordScriptStatement(const QString& scriptName, const QString& fingerprint);

}  // namespace qm
