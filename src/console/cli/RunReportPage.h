#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace qm::cli {

// The run report as one HTML page that stands alone (inline style and pictures, no script, no
// link out of the file), made from the document `patch --json` prints, so the two always tell
// the same run; `log` is the run's log, shown beside it.
QByteArray runReportPage(const QJsonObject& report, const QStringList& log);

// Text for HTML element content and attribute values: & < > " ' as character references.
QString htmlEscaped(const QString& text);

// The longest log the page holds whole; a longer one keeps its first and last halves of this.
constexpr qsizetype kPageLogLines = 20000;

}  // namespace qm::cli
