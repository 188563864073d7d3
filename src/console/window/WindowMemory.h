#pragma once

#include <QSettings>
#include <QSize>
#include <optional>

namespace qm {

// The window's size when it was last closed, kept in the account's settings beside each
// server's encryption choices.
class WindowMemory {
public:
    WindowMemory();

    std::optional<QSize> size() const;
    bool maximized() const;
    void remember(const QSize& size, bool maximized);

private:
    mutable QSettings m_settings;
};

}  // namespace qm
