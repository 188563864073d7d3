#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "console/cli/CommandLine.h"
#include "console/cli/StartUp.h"
#include "console/cli/StopSignals.h"
#include "console/window/MainWindow.h"
#include "console/window/QtTranslations.h"
#include "console/window/ReleaseFolderDialog.h"
#include "platform/ProcessGuard.h"

#ifndef _WIN32
namespace {

// Run by the loader before the libraries' initialisers and main: a signal in the program's first
// moments then ends it as a refusal (exit 2), not by the signal.
void stopSignalsFirst(int, char**, char**) {
    qm::cli::installEarlyStopSignals();
}

using PreInit = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) const PreInit kStopSignalsFirst = stopSignalsFirst;

}  // namespace
#endif

int main(int argc, char** argv) {
    qm::cli::openClosedStandardDescriptors();
    // Any argument but --dir means the command line, which starts no window system.
    QString dir;
    if (!qm::cli::wantsWindow(argc, argv, dir)) {
        return qm::cli::runCommandLine(argc, argv);
    }
    if (!qm::cli::displayAvailable()) {
        return qm::cli::reportNoDisplay();
    }
    if (!dir.isEmpty() && !QFileInfo(dir).isDir()) {
        return qm::cli::reportNoSuchDirectory(dir);
    }
    // The password box holds a password for as long as the window lives.
    qm::platform::protectProcessMemory();
    QApplication app(argc, argv);
    const std::unique_ptr<QTranslator> qtTexts = qm::installQtTranslations(QLocale::system());
    qm::RecentReleaseFolders recent;
    const QString ownProgram = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const std::optional<QString> programFile = qm::windowProgramFile(dir, ownProgram, recent);
    if (!programFile) {
        return 0;  // no release folder chosen
    }
    std::unique_ptr<qm::MainWindow> window;
    // Abort in the error dialog: destroy the window (closing an open connection), then end at
    // once, without the close handler.
    auto endProcess = [&window] {
        window.reset();
        std::fflush(nullptr);
        std::_Exit(0);
    };
    window = std::make_unique<qm::MainWindow>(*programFile, endProcess);
    // One program for many releases: the title says which one is open.
    if (*programFile != ownProgram) {
        window->setWindowTitle(window->windowTitle() + QStringLiteral(" - ") +
                               QDir::toNativeSeparators(QFileInfo(*programFile).absolutePath()));
    }
    window->showCentred();
    app.exec();
    window.reset();
    return 0;
}
