#pragma once

#include <QDateTime>
#include <QString>
#include <functional>

#include "TextLines.h"

namespace qm {

// The operator's record of a run: timestamped lines in the log memo, saved as a file under
// "logs" at the end of a patch run.
class RunLog {
public:
    using Clock = std::function<QDateTime()>;

    explicit RunLog(TextLines& lines, Clock clock = &RunLog::localNow);

    // The local date and time to the second. Reading the zone for every line made logging a
    // million lines spend a fifth of its time in the time-zone files, so it is read once a second.
    static QDateTime localNow();

    // Appends "yyyy-mm-dd hh:nn:ss -> message"; a message holding line breaks takes several lines.
    void AddLog(const QString& message);
    void ClearLog();
    // Writes the lines to appDir + "logs/" + <server part>_<yyyymmddhhnnss>.log and returns the
    // path.
    QString SaveLog(const QString& appDir, const QString& serverText);
    // The file the last SaveLog wrote; empty before one succeeded.
    const QString& savedPath() const { return m_savedPath; }
    // The path SaveLog would write at `at`, without ".log" and without the suffix that keeps a
    // name taken in the same second free.
    static QString logBase(const QString& appDir, const QString& serverText, const QDateTime& at);

    TextLines& lines() { return m_lines; }
    const TextLines& lines() const { return m_lines; }

private:
    TextLines& m_lines;
    Clock m_clock;
    QString m_savedPath;
};

}  // namespace qm
