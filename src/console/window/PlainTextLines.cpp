#include "console/window/PlainTextLines.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

namespace qm {

PlainTextLines::PlainTextLines(QPlainTextEdit& edit) : m_edit(edit) {}

void PlainTextLines::clear() {
    m_pending.clear();
    m_edit.clear();
}

void PlainTextLines::append(const QString& line) {
    if (m_pending.isEmpty()) {
        QTimer::singleShot(0, &m_edit, [this] { flush(); });
    }
    m_pending.append(line);
}

void PlainTextLines::setLines(const QStringList& lines) {
    m_pending.clear();
    m_edit.setPlainText(lines.join(u'\n'));
    showNewest();
}

QStringList PlainTextLines::lines() const {
    flush();
    const QTextDocument* document = m_edit.document();
    if (document->isEmpty()) {
        return {};
    }
    QStringList result;
    result.reserve(document->blockCount());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        result.append(block.text());
    }
    return result;
}

void PlainTextLines::flush() const {
    if (m_pending.isEmpty()) {
        return;
    }
    const QString text = m_pending.join(u'\n');
    m_pending.clear();
    m_edit.appendPlainText(text);
    showNewest();
}

void PlainTextLines::showNewest() const {
    QScrollBar* bar = m_edit.verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace qm
