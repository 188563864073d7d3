// The patch run from the window, and the report it leaves to save.
#include "console/window/MainWindow.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QSaveFile>

#include "common/Error.h"
#include "console/TForm1.h"
#include "console/cli/CommandLine.h"
#include "console/cli/PatchReport.h"
#include "console/cli/RunReportPage.h"
#include "ui_MainWindow.h"

namespace qm {

// The report follows the run script by script, as the command line's does; it is made when the
// run ends, whatever the outcome, and kept until the next run.
void MainWindow::patchClick() {
    const bool windowsAuth = inputs().authIndex == 1;
    cli::PatchReport report(m_ui->edtInstancia->text(), m_ui->edtPorta->text(),
                            m_ui->edtUsername->text(), windowsAuth);
    report.keepLog();
    report.attach(*m_form);
    report.loggedIn();
    m_form->RunObserver = &report;
    const auto ended = [&](int code, const QString& error) {
        m_form->RunObserver = nullptr;
        report.setEnding(cli::patchEnding(*m_form, code, error));
        report.detach();
        const QJsonObject document = report.document(code);
        keepReport(cli::runReportPage(document, report.logLines()),
                   document.value(QStringLiteral("logFile")).toString());
    };
    try {
        m_form->btnPatchClick();
    } catch (const std::exception& e) {
        ended(cli::exitCodeAfterError(m_form->LastPatchOutcome), cli::errorText(e));
        throw;
    }
    ended(cli::exitCodeFor(m_form->LastPatchOutcome, m_form->ErrorCount), QString());
}

// Offered beside the run's log file, under its name.
void MainWindow::keepReport(const QByteArray& page, const QString& logFile) {
    m_reportPage = page;
    const QString base =
        logFile.isEmpty()
            ? QDir(m_form->AppDir).absoluteFilePath(QStringLiteral("relatorio"))
            : QFileInfo(logFile).path() + u'/' + QFileInfo(logFile).completeBaseName();
    m_reportSuggestion = base + QStringLiteral(".html");
}

void MainWindow::saveReportClick() {
    if (m_reportPage.isEmpty()) {
        return;
    }
    const QString path = chooseReportFile
                             ? chooseReportFile(m_reportSuggestion)
                             : QFileDialog::getSaveFileName(
                                   this, QStringLiteral("Salvar relatório"), m_reportSuggestion,
                                   QStringLiteral("Páginas HTML (*.html);;Todos os arquivos (*)"));
    if (path.isEmpty()) {
        return;
    }
    runHandler([this, path] {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(m_reportPage) != m_reportPage.size() ||
            !file.commit()) {
            throw Error(kind::InOut, QStringLiteral("cannot write ") + path);
        }
        m_form->log.AddLog(QStringLiteral("Relatório salvo em: ") + QDir::toNativeSeparators(path));
    });
}

}  // namespace qm
