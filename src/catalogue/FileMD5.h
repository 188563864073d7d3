#pragma once

#include <QString>
#include <optional>

namespace qm {

// The MD5 digest of the file's bytes as 32 upper-case hexadecimal digits. Throws the open error
// when the file cannot be opened.
QString FileMD5(const QString& path);

// A script file as one read finds it: its fingerprint and whether its text decodes exactly.
struct FileFingerprint {
    QString md5;
    // The SHA-256 of the same bytes, 64 lower-case hexadecimal digits, when asked for: what a
    // plan binds. It costs three times the MD5, so the pending read alone does without.
    QString sha256;
    // The offset of the first byte the reading rule cannot decode; none when all decode.
    std::optional<qint64> undecodableAt;
};

// FileMD5, the decoding check (DecodeCheck) and, when asked, the SHA-256 in the same read.
FileFingerprint fileFingerprint(const QString& path, bool withSha256 = false);

}  // namespace qm
