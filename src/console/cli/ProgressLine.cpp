#include "console/cli/ProgressLine.h"

#include "console/cli/Terminal.h"
#include "platform/Console.h"

namespace qm::cli {

namespace {

// Back to the line's start and erase it.
const QString kErase = QStringLiteral("\r\x1b[K");

}  // namespace

ProgressLine::ProgressLine(std::FILE* err, bool enabled, std::function<int()> errorsSoFar)
    : m_err(err), m_enabled(enabled), m_errorsSoFar(std::move(errorsSoFar)) {}

QString ProgressLine::text(int number, int total, const QString& name, int errors, int width,
                           const QString& message) {
    const QString head = QStringLiteral("script %1 of %2: ").arg(number).arg(total);
    const QString tail = QStringLiteral(" (errors: %1)").arg(errors);
    const qsizetype room = width - head.size() - tail.size();
    QString shown = name;
    if (shown.size() > room) {
        // Keep the end of a long name: it tells the scripts apart.
        shown = room > 3 ? QStringLiteral("...") + name.right(room - 3) : QString();
    }
    const QString line = head + shown + tail;
    const QString separator = QStringLiteral(": ");
    const qsizetype left = width - line.size() - separator.size();
    if (message.isEmpty() || left < 4) {
        return line;
    }
    return line + separator +
           (message.size() <= left ? message : message.left(left - 3) + QStringLiteral("..."));
}

void ProgressLine::setMessage(const QString& message) {
    m_message = message;
    redraw();
}

void ProgressLine::show(int number, int total, const QString& name) {
    m_active = true;
    m_number = number;
    m_total = total;
    m_name = name;
    m_message.clear();
    redraw();
}

void ProgressLine::showWait(const QString& text) {
    if (!m_enabled || m_active) {
        return;
    }
    const QString line = text.left(width() - 1);
    if (line.isEmpty()) {
        hide();
    } else if (!m_shown || line != m_drawn) {
        writeText(m_err, kErase + line);
        m_drawn = line;
        m_shown = true;
    }
}

void ProgressLine::hide() {
    if (m_enabled && m_shown) {
        writeText(m_err, kErase);
        m_shown = false;
    }
}

void ProgressLine::redraw() {
    if (!m_enabled || !m_active) {
        return;
    }
    const int errors = m_errorsSoFar ? m_errorsSoFar() : 0;
    const QString line = text(m_number, m_total, m_name, errors, width() - 1, m_message);
    if (m_shown && line == m_drawn) {
        return;
    }
    writeText(m_err, kErase + line);
    m_drawn = line;
    m_shown = true;
}

void ProgressLine::finish() {
    hide();
    m_active = false;
}

int ProgressLine::width() const {
    const int columns = platform::terminalColumns(m_err);
    return columns > 20 ? columns : 80;
}

}  // namespace qm::cli
