#include "runner/WireText.h"

#include <utility>

#include "runner/BatchCutter.h"
#include "runner/LineBreaks.h"

namespace qm {

int batchMakingVersion() {
    return 1;
}

QByteArray escapeLineJoins(QByteArray text) {
    // Most batches hold none: they go out in their own buffer, without a copy.
    if (!text.contains("\\\r")) {
        return text;
    }
    QByteArray out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < text.size(); ++i) {
        out.append(text[i]);
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\r') {
            out.append('\\');
        }
    }
    return out;
}

QByteArray batchWireText(QByteArray batch) {
    joinLinesCrLfInPlace(batch);
    return escapeLineJoins(std::move(batch));
}

std::vector<QByteArray> scriptWireBatches(const QByteArray& scriptText) {
    const BatchList batches = cutBatches(scriptText);
    std::vector<QByteArray> texts;
    texts.reserve(static_cast<std::size_t>(batches.count()));
    for (int i = 0; i < batches.count(); ++i) {
        texts.push_back(batchWireText(batches.text(i)));
    }
    return texts;
}

}  // namespace qm
