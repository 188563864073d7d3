#pragma once

#include <QStringList>

#include "common/TextLines.h"

class QPlainTextEdit;

namespace qm {

// The log memo's lines. Appended lines are held back and inserted in one go when the window
// catches up or control returns to the event loop, so a run that writes many lines stays fast.
class PlainTextLines : public TextLines {
public:
    explicit PlainTextLines(QPlainTextEdit& edit);

    void clear() override;
    void append(const QString& line) override;
    void setLines(const QStringList& lines) override;
    // The document's lines, operator edits included.
    QStringList lines() const override;

    // Inserts the lines held back and shows the newest one.
    void flush() const;

private:
    void insertAtEnd(const QString& text) const;
    void showNewest() const;

    QPlainTextEdit& m_edit;
    mutable QStringList m_pending;
};

}  // namespace qm
