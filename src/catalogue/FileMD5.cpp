#include "catalogue/FileMD5.h"

#include <memory>

#include "catalogue/Md5.h"
#include "common/TextFile.h"

namespace qm {

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 20;
}

QString FileMD5(const QString& path) {
    InputFile file(path);
    Md5 md5;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    for (std::size_t n; (n = file.read(buffer.get(), kChunk)) > 0;) {
        md5.update(buffer.get(), n);
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString text(32, Qt::Uninitialized);
    int i = 0;
    for (const uint8_t byte : md5.finish()) {
        text[i++] = QLatin1Char(kHex[byte >> 4]);
        text[i++] = QLatin1Char(kHex[byte & 0x0F]);
    }
    return text;
}

}  // namespace qm
