#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace qm {

// The one place where errors that leave an event handler are caught: the error dialog shows
// them and the program goes on, unless the operator chooses Abort.
class HandlerGuard {
public:
    // endProcess must not return in the program: it destroys the main window (closing an open
    // connection) and ends the process with exit code 0.
    HandlerGuard(QWidget* dialogParent, QString programFilePath, std::function<void()> endProcess);

    // Runs the handler; returns false when an error left it.
    bool run(const std::function<void()>& handler);

    bool dialogOpen() const { return m_dialogOpen; }

private:
    void report(const QString& message);

    QWidget* m_dialogParent;
    QString m_programFilePath;
    std::function<void()> m_endProcess;
    bool m_dialogOpen = false;
};

}  // namespace qm
