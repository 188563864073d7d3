#include "console/window/PlainTextLines.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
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
    // One copy of the text split at the block separators costs a fraction of walking the
    // blocks; the raw text keeps every character as the operator sees it.
    return document->toRawText().split(QChar::ParagraphSeparator);
}

void PlainTextLines::flush() const {
    if (m_pending.isEmpty()) {
        return;
    }
    const QString text = m_pending.join(u'\n');
    m_pending.clear();
    insertAtEnd(text);
    showNewest();
}

// One edit at the end of the document, kept out of the undo history: recording a large insert
// costs time and memory, and undo must never take logged lines back out. The operator's own
// edits since the last insert stay undoable until the next one.
void PlainTextLines::insertAtEnd(const QString& text) const {
    QTextDocument* document = m_edit.document();
    const bool undo = document->isUndoRedoEnabled();
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (!document->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(text);
    cursor.endEditBlock();
    document->setUndoRedoEnabled(undo);
}

void PlainTextLines::showNewest() const {
    QScrollBar* bar = m_edit.verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace qm
