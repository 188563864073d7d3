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
    // The SHA-256 of the same bytes, 64 lower-case hexadecimal digits: what a plan binds.
    QString sha256;
    // The offset of the first byte the reading rule cannot decode; none when all decode.
    std::optional<qint64> undecodableAt;
};

// FileMD5, the SHA-256 and the decoding check (DecodeCheck) in the same read.
FileFingerprint fileFingerprint(const QString& path);

}  // namespace qm
