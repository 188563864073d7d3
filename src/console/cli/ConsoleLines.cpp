#include "console/cli/ConsoleLines.h"

#include "common/ByteBuffer.h"
#include "console/cli/ProgressLine.h"
#include "console/cli/Terminal.h"

namespace qm::cli {

void ConsoleLines::append(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    appendGrowing(m_text, utf8);
    appendGrowing(m_text, "\r\n");
    m_progress.hide();
    // Standard output ends lines with LF alone, the file with CR LF.
    writeLineBytes(m_out, utf8);
    m_progress.redraw();
}

QStringList ConsoleLines::lines() const {
    QStringList out;
    const QByteArrayView text(m_text);
    for (qsizetype start = 0, at; (at = text.indexOf("\r\n", start)) >= 0; start = at + 2) {
        out.append(QString::fromUtf8(text.sliced(start, at - start)));
    }
    return out;
}

void ConsoleLines::setLines(const QStringList& lines) {
    m_text.clear();
    for (const QString& line : lines) {
        append(line);
    }
}

}  // namespace qm::cli
