#pragma once

#include <QString>

namespace qm {

// The MD5 digest of the file's bytes as 32 upper-case hexadecimal digits. Throws the open error
// when the file cannot be opened.
QString FileMD5(const QString& path);

}  // namespace qm
