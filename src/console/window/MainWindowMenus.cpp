// The tree of scripts and the menus on it and on the log: mark applied, baseline, open a plan.
#include "console/window/MainWindow.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStyleFactory>
#include <QTreeView>

#include "console/TForm1.h"
#include "console/window/CatalogueModel.h"
#include "console/window/Pictures.h"
#include "session/tracking/PatchLock.h"
#include "ui_MainWindow.h"

namespace qm {

void MainWindow::setUpTree() {
    QTreeView* tree = m_ui->tv;
    m_model = new CatalogueModel(
        m_form->tv,
        {QIcon(presentPicture()), QIcon(missingPicture()), QIcon(appliedPicture()),
         QIcon(changedPicture()), QIcon(interruptedPicture())},
        this);
    m_model->setTracking(&m_form->Tracking);
    m_form->trackingChanged = [this] {
        m_model->trackingChanged();
        updateMarkApplied();
    };
    tree->setModel(m_model);
    tree->setIconSize(QSize(16, 16));
    // This style draws the connecting lines between nodes.
    if (QStyle* lined = QStyleFactory::create(QStringLiteral("Windows"))) {
        lined->setParent(tree);
        tree->setStyle(lined);
    }
    // The selection is hidden while the tree has no focus.
    QPalette palette = tree->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Base));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Text));
    tree->setPalette(palette);
    setUpTreeMenu();
}

// The tree's context menu; the log's offers the report too.
void MainWindow::setUpTreeMenu() {
    QTreeView* tree = m_ui->tv;
    m_markApplied = new QAction(QStringLiteral("Marcar como aplicado..."), tree);
    m_markApplied->setObjectName(QStringLiteral("actMarkApplied"));
    m_markApplied->setEnabled(false);
    tree->addAction(m_markApplied);
    m_baseline = new QAction(QStringLiteral("Marcar até aqui como aplicado..."), tree);
    m_baseline->setObjectName(QStringLiteral("actBaseline"));
    m_baseline->setEnabled(false);
    tree->addAction(m_baseline);
    m_openPlan = new QAction(QStringLiteral("Abrir plano para conferir a execução..."), tree);
    m_openPlan->setObjectName(QStringLiteral("actOpenPlan"));
    tree->addAction(m_openPlan);
    m_saveReport = new QAction(QStringLiteral("Salvar relatório..."), this);
    m_saveReport->setObjectName(QStringLiteral("actSaveReport"));
    m_saveReport->setToolTip(
        QStringLiteral("Salva o relatório da última execução como uma "
                       "página HTML que se abre sozinha."));
    m_saveReport->setEnabled(false);
    tree->addAction(m_saveReport);
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    // After a run the log is what shows: its menu offers the report too.
    m_ui->Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
}

void MainWindow::logMenu(const QPoint& at) {
    const std::unique_ptr<QMenu> menu(m_ui->Memo1->createStandardContextMenu(at));
    menu->addSeparator();
    menu->addAction(m_saveReport);
    menu->exec(m_ui->Memo1->viewport()->mapToGlobal(at));
}

// Offered for a script the view says is interrupted, while no login or run is under way.
void MainWindow::updateMarkApplied() {
    const int flat = m_model->flatIndex(m_ui->tv->currentIndex());
    m_markApplied->setEnabled(!m_busy && flat >= 0 &&
                              m_form->Tracking.at(flat).state == ScriptState::Interrupted);
    m_baseline->setEnabled(!m_busy && flat >= 0 && !m_form->tv.isSet(flat) &&
                           !m_form->Tracking.empty());
    m_openPlan->setEnabled(!m_busy);
    m_saveReport->setEnabled(!m_busy && !m_reportPage.isEmpty());
}

// A database that already holds the scripts up to the one chosen: they are recorded without
// running; the confirmation comes once the scripts to record are known.
void MainWindow::baselineClick() {
    const int flat = m_model->flatIndex(m_ui->tv->currentIndex());
    if (flat < 0 || m_form->tv.isSet(flat)) {
        return;
    }
    runLongHandler([this] {
        const int at = m_model->flatIndex(m_ui->tv->currentIndex());
        switch (m_form->baseline(at)) {
            case BaselineOutcome::LockHeld:
                messageDialog(std::nullopt, otherPatchRunningMessage(), MsgKind::Error, mbOK);
                break;
            case BaselineOutcome::NothingToRecord:
                messageDialog(std::nullopt,
                              QStringLiteral("Nada a marcar como aplicado: nenhum script a "
                                             "registrar até %1.")
                                  .arg(scriptTitle(m_form->tv, at)),
                              MsgKind::Information, mbOK);
                break;
            default:
                break;
        }
    });
}

// The next run is checked against the plan in the file: it runs only if it is still that plan.
void MainWindow::openPlanClick() {
    const QString path = choosePlanFile
                             ? choosePlanFile()
                             : QFileDialog::getOpenFileName(
                                   this, QStringLiteral("Abrir plano"), m_form->AppDir,
                                   QStringLiteral("Planos (*.sql *.json);;Todos os arquivos (*)"));
    if (path.isEmpty()) {
        return;
    }
    runHandler([this, path] {
        m_form->ApprovedPlan = loadPlanExpectation(path, m_form->AppDir);
        m_form->log.AddLog(QStringLiteral("Plano aberto para conferir a execução: ") +
                           m_form->ApprovedPlan->id + QStringLiteral(" (") + path + u')');
    });
}

// The operator checked the script in the database and found it applied whole.
void MainWindow::markAppliedClick() {
    const int flat = m_model->flatIndex(m_ui->tv->currentIndex());
    if (flat < 0 || m_form->tv.isSet(flat)) {
        return;
    }
    const QString title = scriptTitle(m_form->tv, flat);
    const QString question =
        QStringLiteral(
            "Marcar o script %1 como aplicado ?\r\rFaça isso somente depois de conferir "
            "no banco que o script interrompido foi aplicado por inteiro.")
            .arg(title);
    if (messageDialog(QStringLiteral("Atenção"), question, MsgKind::Confirmation,
                      mbYes | mbCancel) != mbYes) {
        return;
    }
    runLongHandler([this, flat, title] {
        switch (m_form->markApplied(flat)) {
            case MarkOutcome::Marked:
                break;
            case MarkOutcome::FingerprintDiffers:
                markInterruptedContent(flat, title);
                break;
            case MarkOutcome::NotInterrupted:
                messageDialog(std::nullopt,
                              QStringLiteral("Nada a resolver: o script %1 não está interrompido.")
                                  .arg(title),
                              MsgKind::Information, mbOK);
                break;
            case MarkOutcome::LockHeld:
                messageDialog(std::nullopt, otherPatchRunningMessage(), MsgKind::Error, mbOK);
                break;
        }
    });
}

// The file is not what was interrupted: the operator may record the content that was running
// (the file as it is now then runs next time), or leave it to fix the database and run again.
void MainWindow::markInterruptedContent(int flat, const QString& title) {
    const ScriptTracking& tracking = m_form->Tracking.at(flat);
    const QString question =
        fingerprintDiffersQuestion(title, tracking.fingerprint, tracking.interruption.fingerprint);
    if (messageDialog(QStringLiteral("Atenção"), question, MsgKind::Confirmation,
                      mbYes | mbCancel) == mbYes) {
        m_form->markApplied(flat, true);
    }
}

}  // namespace qm
