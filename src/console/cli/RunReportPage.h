#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace qm {
class TextLines;
}

namespace qm::cli {

// The longest log the page holds whole; a longer one keeps its first and last halves of this.
constexpr qsizetype kPageLogLines = 20000;

// The run's log as the page holds it, read without holding more of it than that.
struct PageLog {
    QStringList lines;
    qsizetype leftOut = 0;  // lines left out after the first half
};
PageLog pageLog(const TextLines& log);

// The run report as one HTML page that stands alone (inline style and pictures, no script, no
// link out of the file), made from the document `patch --json` prints, so the two always tell
// the same run; the run's log shown beside it.
QByteArray runReportPage(const QJsonObject& report, const PageLog& log);

// Text for HTML element content and attribute values: & < > " ' as character references.
QString htmlEscaped(const QString& text);

}  // namespace qm::cli
