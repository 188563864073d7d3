// Version number rule on arbitrary text: never crashes, and an accepted value printed back in
// decimal parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "catalogue/VersionNumber.h"
#include "common/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<int32_t> value = qm::tryParseVersionNumber(text);
    if (value) {
        if (qm::tryParseVersionNumber(QString::number(*value)) != value) {
            std::abort();
        }
        if (qm::parseVersionNumber(text) != *value) {
            std::abort();
        }
        // Whatever was accepted stays accepted behind leading blanks, while they fit.
        if (text.size() < 255 && qm::tryParseVersionNumber(QStringLiteral(" ") + text) != value) {
            std::abort();
        }
    } else {
        try {
            qm::parseVersionNumber(text);
            std::abort();
        } catch (const qm::Error&) {
        }
    }
    return 0;
}
