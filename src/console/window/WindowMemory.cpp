#include "console/window/WindowMemory.h"

namespace qm {

namespace {

const QString kSize = QStringLiteral("window/size");
const QString kMaximized = QStringLiteral("window/maximized");

}  // namespace

WindowMemory::WindowMemory()
    : m_settings(QStringLiteral("Quillmark"), QStringLiteral("Quillmark")) {}

std::optional<QSize> WindowMemory::size() const {
    const QSize size = m_settings.value(kSize).toSize();
    return size.isValid() && !size.isEmpty() ? std::optional<QSize>(size) : std::nullopt;
}

bool WindowMemory::maximized() const {
    return m_settings.value(kMaximized).toBool();
}

void WindowMemory::remember(const QSize& size, bool maximized) {
    m_settings.setValue(kSize, size);
    m_settings.setValue(kMaximized, maximized);
    m_settings.sync();
}

}  // namespace qm
