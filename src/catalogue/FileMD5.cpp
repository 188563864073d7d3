#include "catalogue/FileMD5.h"

#include <QCryptographicHash>
#include <memory>

#include "common/DecodeCheck.h"
#include "common/TextFile.h"

namespace qm {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Reads the file once, handing each piece to the digest and, when given, to the check.
QString digest(const QString& path, DecodeCheck* check) {
    InputFile file(path);
    QCryptographicHash md5(QCryptographicHash::Md5);
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    for (std::size_t n; (n = file.read(buffer.get(), kChunk)) > 0;) {
        const QByteArrayView piece(buffer.get(), static_cast<qsizetype>(n));
        md5.addData(piece);
        if (check != nullptr) {
            check->add(piece);
        }
    }
    return QString::fromLatin1(md5.resultView().toByteArray().toHex().toUpper());
}

}  // namespace

QString FileMD5(const QString& path) {
    return digest(path, nullptr);
}

FileFingerprint fileFingerprint(const QString& path) {
    DecodeCheck check;
    QString md5 = digest(path, &check);
    return {std::move(md5), check.finish()};
}

}  // namespace qm
