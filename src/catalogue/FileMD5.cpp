#include "catalogue/FileMD5.h"

#include <QCryptographicHash>
#include <memory>
#include <optional>

#include "common/DecodeCheck.h"
#include "common/TextFile.h"

namespace qm {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

struct Digests {
    QString md5;
    QString sha256;
};

// Reads the file once, handing each piece to the digests and, when given, to the check.
Digests digest(const QString& path, DecodeCheck* check, bool withSha256) {
    InputFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    std::optional<QCryptographicHash> sha256;
    if (withSha256) {
        sha256.emplace(QCryptographicHash::Sha256);
    }
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    for (std::size_t n; (n = file.read(buffer.get(), kChunk)) > 0;) {
        const QByteArrayView piece(buffer.get(), static_cast<qsizetype>(n));
        md5.addData(piece);
        if (sha256) {
            sha256->addData(piece);
        }
        if (check != nullptr) {
            check->add(piece);
        }
    }
    return {QString::fromLatin1(md5.resultView().toByteArray().toHex().toUpper()),
            sha256 ? QString::fromLatin1(sha256->resultView().toByteArray().toHex()) : QString()};
}

}  // namespace

QString FileMD5(const QString& path) {
    return digest(path, nullptr, false).md5;
}

FileFingerprint fileFingerprint(const QString& path, bool withSha256) {
    DecodeCheck check;
    Digests digests = digest(path, &check, withSha256);
    return {std::move(digests.md5), std::move(digests.sha256), check.finish()};
}

}  // namespace qm
