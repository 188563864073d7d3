#include "console/window/HandlerGuard.h"

#include <exception>
#include <utility>

#include "common/Error.h"
#include "console/ErrorDialogText.h"
#include "console/window/ErrorDialog.h"

namespace qm {

HandlerGuard::HandlerGuard(QWidget* dialogParent, QString programFilePath,
                           std::function<void()> endProcess)
    : m_dialogParent(dialogParent),
      m_programFilePath(std::move(programFilePath)),
      m_endProcess(std::move(endProcess)) {}

bool HandlerGuard::run(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const Error& e) {
        report(e.message());
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("Unknown exception"));
    }
    return false;
}

void HandlerGuard::report(const QString& message) {
    // Copied first: ending the process destroys the window that owns this guard.
    const std::function<void()> endProcess = m_endProcess;
    if (m_dialogOpen) {
        // A second error while the first one is still being shown.
        endProcess();
        return;
    }
    m_dialogOpen = true;
    const ErrorDialog::Answer answer = ErrorDialog::ask(
        m_dialogParent, applicationTitle(m_programFilePath), errorDialogText(message));
    m_dialogOpen = false;
    if (answer == ErrorDialog::Abort) {
        endProcess();
    }
}

}  // namespace qm
