// Text reading rule on arbitrary bytes: decoding and line splitting never crash, no line holds a
// line end, and there are at most as many lines as line ends + 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/TextFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = qm::decodeText(bytes);
    const QStringList lines = qm::splitLines(text);

    const qsizetype ends = text.count(u'\r') + text.count(u'\n');
    if (lines.size() > ends + 1) {
        std::abort();
    }
    if (lines.join(u'\n').contains(u'\r')) {
        std::abort();
    }
    qsizetype kept = 0;
    for (const QString& line : lines) {
        if (line.contains(u'\n')) {
            std::abort();
        }
        kept += line.size();
    }
    // Only line ends are dropped: every other character is in some line.
    if (kept != text.size() - ends) {
        std::abort();
    }
    // The byte form of the splitter agrees with the text form on the UTF-8 text.
    if (qm::splitLines(text.toUtf8()).size() != lines.size()) {
        std::abort();
    }
    return 0;
}
