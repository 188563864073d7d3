#include "common/SqlText.h"

namespace qm {

std::optional<UnsendableCharacter> firstUnsendable(const QString& text) {
    qsizetype position = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        ++position;
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.unicode() == 0 || c.isSurrogate()) {
            return UnsendableCharacter{i, position, c.unicode()};
        }
    }
    return std::nullopt;
}

QString codePointText(char16_t unit) {
    return QStringLiteral("U+%1").arg(static_cast<int>(unit), 4, 16, QLatin1Char('0')).toUpper();
}

}  // namespace qm
