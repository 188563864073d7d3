#include "console/window/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <utility>

#include "common/Error.h"
#include "console/AuthSwitch.h"
#include "console/TForm1.h"
#include "console/cli/CommandLine.h"
#include "console/cli/PatchReport.h"
#include "console/cli/RunReportPage.h"
#include "console/window/BusyWindow.h"
#include "console/window/CatalogueModel.h"
#include "console/window/MessageDialog.h"
#include "console/window/Pictures.h"
#include "session/login/SecureOpen.h"
#include "session/tracking/PatchLock.h"
#include "ui_MainWindow.h"

namespace qm {

namespace {

// Panel 1 holds the login's summary; it takes room from panel 0 (the running script's name,
// empty then) when its text needs more. The progress bar covers panel 3.
constexpr int kPanelWidths[4] = {130, 250, 120, 200};
constexpr int kPanelZeroLeast = 40;
// While a server message shows, panel 1 keeps only the room its text needs.
constexpr int kPanelOneLeast = 60;
constexpr Qt::Alignment kPanelAlignments[4] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignHCenter,
                                               Qt::AlignLeft};

// Painting after every script or batch would cost more than the run itself. Twenty updates a
// second keep the window live (no more than 100 ms between them) at a tenth of a short
// script's run time; thirty cost half as much again.
constexpr qint64 kScreenIntervalMs = 50;

// The size the window was drawn for, and its least: the header, the login's controls and the
// status bar keep their places; the tree, the viewer and the log take what is added.
constexpr QSize kDrawnSize(796, 600);
constexpr int kHeaderHeight = 97;
constexpr int kLoginTop = 97;
constexpr int kLoginHeight = 104;
constexpr int kPagesTop = 201;
constexpr int kStatusHeight = 23;
constexpr int kTreeWidth = 221;
constexpr int kProgressLeft = 504;
constexpr int kProgressWidth = 280;

}  // namespace

MainWindow::MainWindow(QString programFilePath, std::function<void()> endProcess, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMaximizeButtonHint),
      m_ui(std::make_unique<Ui::Form1>()),
      m_programFilePath(std::move(programFilePath)),
      m_guard(this, m_programFilePath, std::move(endProcess)) {
    m_ui->setupUi(this);
    m_memo1 = std::make_unique<PlainTextLines>(*m_ui->Memo1);
    m_memo2 = std::make_unique<ScintillaLines>(*m_ui->Memo2);
    m_form = std::make_unique<TForm1>(*this, *m_memo1, *m_memo2);
    m_form->requestClose = [this] { close(); };
    m_form->DBConn.setIdleHook([this] { updateScreenWhenDue(); });
    m_form->DBConn.ReplyTimeout = m_securityMemory.replyTimeout(
        Connection::DefaultReplyTimeout, std::chrono::seconds(LoginTimeoutSeconds));
    setUpLook();
    setUpStatusBar();
    setUpTree();
    bindEvents();
    resize(m_windowMemory.size().value_or(kDrawnSize).expandedTo(kDrawnSize));
    layOut();
}

// The form goes first: destroying it closes an open connection while the controls still exist.
MainWindow::~MainWindow() {
    m_form.reset();
}

void MainWindow::setUpLook() {
    setMinimumSize(kDrawnSize);
    setWindowIcon(windowIconPicture());
    QPalette header = m_ui->Panel2->palette();
    header.setColor(QPalette::Window, QColor(75, 138, 207));
    m_ui->Panel2->setPalette(header);
    m_ui->Image2->setPixmap(logoPicture());
    m_ui->Image1->setPixmap(closePicture());
    m_ui->Image1->installEventFilter(this);
    m_ui->lblPatchVersion->installEventFilter(this);
    // Labels take the size of their text, from the given top-left corner; a label whose text
    // would run into its box (wider fonts than the layout was made for) moves left instead.
    m_ui->Label6->adjustSize();
    const std::pair<QLabel*, QWidget*> captions[] = {{m_ui->Label1, m_ui->edtInstancia},
                                                     {m_ui->Label5, m_ui->edtPorta},
                                                     {m_ui->Label2, m_ui->cbAuth},
                                                     {m_ui->Label3, m_ui->edtUsername},
                                                     {m_ui->Label4, m_ui->edtPassword}};
    for (auto [label, box] : captions) {
        label->adjustSize();
        const int room = box->x() - 4 - label->width();
        label->move(std::max(0, std::min(label->x(), room)), label->y());
    }
    // The check box's text, in lines that fit beside the password.
    m_ui->chkTrustCert->setText(QStringLiteral("Confiar no certificado\ndo servidor"));
    setCaFile(QString());
    m_ui->cbEncrypt->setCurrentIndex(static_cast<int>(Encryption::Mandatory));
    m_ui->cbAuth->setCurrentIndex(-1);
    m_ui->cbAuth->setEditText(QStringLiteral("Selecione"));
    m_ui->ProgressBar1->setProperty("step", 1);
    m_ui->ProgressBar1->raise();
}

// The panels sit side by side from the left edge, as placed, so that the progress bar covers
// exactly the last one.
void MainWindow::setUpStatusBar() {
    int left = 0;
    for (int i = 0; i < 4; ++i) {
        auto* panel = new QLabel(m_ui->StatusBar1);
        panel->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        panel->setGeometry(left, 0, kPanelWidths[i], m_ui->StatusBar1->height());
        panel->setAlignment(kPanelAlignments[i] | Qt::AlignVCenter);
        panel->setFrameShape(QFrame::StyledPanel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setIndent(3);
        m_panels[i] = panel;
        left += kPanelWidths[i];
    }
}

// Panel 1 grows to the left over panel 0 until its text shows whole. While a server message
// shows, panel 2 grows to the left instead, over the room panel 1's text leaves.
void MainWindow::fitStatusPanels() {
    QLabel* summary = m_panels[1];
    const int room = kPanelWidths[0] + kPanelWidths[1];
    const int end = room + kPanelWidths[2];
    const int needed = summary->fontMetrics().horizontalAdvance(summary->text()) +
                       2 * summary->indent() + 2 * summary->frameWidth() + 8;
    const int height = m_ui->StatusBar1->height();
    if (m_serverMessage.isEmpty()) {
        const int width = std::clamp(needed, kPanelWidths[1], room - kPanelZeroLeast);
        m_panels[0]->setGeometry(0, 0, room - width, height);
        summary->setGeometry(room - width, 0, width, height);
        m_panels[2]->setGeometry(room, 0, kPanelWidths[2], height);
        return;
    }
    const int width = std::clamp(needed, kPanelOneLeast, kPanelWidths[1]);
    m_panels[0]->setGeometry(0, 0, kPanelWidths[0], height);
    summary->setGeometry(kPanelWidths[0], 0, width, height);
    m_panels[2]->setGeometry(kPanelWidths[0] + width, 0, end - kPanelWidths[0] - width, height);
}

// The error count, then the message, cut with an ellipsis where the panel ends; the tooltip
// has them whole.
void MainWindow::showPanelTwo() {
    QLabel* panel = m_panels[2];
    fitStatusPanels();
    if (m_serverMessage.isEmpty()) {
        panel->setAlignment(kPanelAlignments[2] | Qt::AlignVCenter);
        panel->setText(m_panelTwoText);
        panel->setToolTip(m_panelTwoText);
        return;
    }
    const QString whole = m_panelTwoText.isEmpty()
                              ? m_serverMessage
                              : m_panelTwoText + QStringLiteral(" | ") + m_serverMessage;
    const int room = panel->contentsRect().width() - 2 * panel->indent();
    panel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    panel->setText(panel->fontMetrics().elidedText(whole, Qt::ElideRight, room));
    panel->setToolTip(whole);
}

// What the window gained over the size it was drawn for goes to the pages (the tree a third of
// the width, the viewer the rest, the log all of it) and to the status bar's last panel.
void MainWindow::layOut() {
    const int w = width();
    const int h = height();
    const int wider = std::max(0, w - kDrawnSize.width());
    m_ui->Panel2->setGeometry(0, 0, w, kHeaderHeight);
    m_ui->lblPatchVersion->setGeometry(1, m_ui->lblPatchVersion->y(), w - 2,
                                       m_ui->lblPatchVersion->height());
    m_ui->Image1->move(w - kDrawnSize.width() + 743, m_ui->Image1->y());
    m_ui->Label6->move(305 + wider / 2, m_ui->Label6->y());
    m_ui->Panel1->setGeometry(0, kLoginTop, w, kLoginHeight);
    m_ui->pControl->setGeometry(0, kPagesTop, w, h - kPagesTop - kStatusHeight);
    m_ui->tv->setFixedWidth(kTreeWidth + wider / 3);
    m_ui->StatusBar1->setGeometry(0, h - kStatusHeight, w, kStatusHeight);
    const int lastPanel = kPanelWidths[0] + kPanelWidths[1] + kPanelWidths[2];
    m_panels[3]->setGeometry(lastPanel, 0, kPanelWidths[3] + wider, kStatusHeight);
    m_ui->ProgressBar1->setGeometry(kProgressLeft, h - kStatusHeight, kProgressWidth + wider,
                                    kStatusHeight);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void MainWindow::setServerMessage(const QString& text) {
    holdStatus();
    m_serverMessage = text;
    m_serverMessageHeld = true;
}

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
                messageDialog(std::nullopt,
                              otherPatchRunningMessage(),
                              MsgKind::Error, mbOK);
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
                messageDialog(std::nullopt,
                              otherPatchRunningMessage(),
                              MsgKind::Error, mbOK);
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

void MainWindow::bindEvents() {
    connect(m_ui->cbAuth, &QComboBox::currentIndexChanged, this, [this] { cbAuthChange(); });
    connect(m_ui->cbAuth, &QComboBox::editTextChanged, this, [this] { cbAuthChange(); });
    connect(m_ui->btnLogin, &QPushButton::clicked, this, [this] {
        if (loginFlag() == 0) {
            m_securityMemory.remember(m_ui->edtInstancia->text(), inputs().security);
        }
        runLongHandler([this] { m_form->btnLoginClick(); });
    });
    connect(m_ui->edtInstancia, &QLineEdit::textChanged, this, [this] { recallSecurity(); });
    connect(m_ui->btnCaFile, &QPushButton::clicked, this, [this] { chooseCaFile(); });
    connect(m_ui->btnCaClear, &QToolButton::clicked, this, [this] { setCaFile(QString()); });
    connect(m_ui->btnPatch, &QPushButton::clicked, this,
            [this] { runLongHandler([this] { patchClick(); }); });
    connect(m_ui->tv, &QTreeView::clicked, this, [this](const QModelIndex& index) {
        m_form->tv.setSelected(m_model->flatIndex(index));
        runHandler([this] { m_form->tvClick(); });
    });
    connect(m_ui->tv->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                const int flat = m_model->flatIndex(current);
                m_form->tv.setSelected(flat < 0 ? std::nullopt : std::optional<int>(flat));
                updateMarkApplied();
            });
    connect(m_markApplied, &QAction::triggered, this, [this] { markAppliedClick(); });
    connect(m_baseline, &QAction::triggered, this, [this] { baselineClick(); });
    connect(m_openPlan, &QAction::triggered, this, [this] { openPlanClick(); });
    connect(m_saveReport, &QAction::triggered, this, [this] { saveReportClick(); });
    connect(m_ui->Memo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { logMenu(at); });
    connect(m_ui->Memo2, &QsciScintilla::textChanged, this,
            [this] { runHandler([this] { m_form->Memo2Change(); }); });
}

// A size remembered from a larger screen is cut to this one's room.
void MainWindow::showCentred() {
    const QScreen* display = screen();
    if (display != nullptr) {
        const QRect area = display->availableGeometry();
        resize(size().boundedTo(area.size()).expandedTo(kDrawnSize));
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    if (m_windowMemory.maximized()) {
        showMaximized();
    } else {
        show();
    }
}

// A server logged in to before gets the encryption choices made for it then.
void MainWindow::recallSecurity() {
    const std::optional<LoginSecurity> known = m_securityMemory.recall(m_ui->edtInstancia->text());
    if (known) {
        m_ui->cbEncrypt->setCurrentIndex(static_cast<int>(known->encryption));
        m_ui->chkTrustCert->setChecked(known->trustServerCertificate);
        setCaFile(known->caFile);
    }
}

void MainWindow::setCaFile(const QString& path) {
    m_caFile = path;
    const QString shown = QDir::toNativeSeparators(path);
    const QString name = QFileInfo(path).fileName();
    m_ui->btnCaFile->setText(path.isEmpty() ? QStringLiteral("Autoridade (CA)...")
                                            : QStringLiteral("CA: ") + name);
    m_ui->btnCaFile->setToolTip(
        path.isEmpty() ? QStringLiteral("Arquivo PEM de uma autoridade certificadora confiada "
                                        "além das do sistema, como a da empresa, para verificar "
                                        "o certificado do servidor.")
                       : QStringLiteral("Autoridade confiada além das do sistema: ") + shown);
    m_ui->btnCaClear->setEnabled(!path.isEmpty());
}

void MainWindow::chooseCaFile() {
    const QString start = m_caFile.isEmpty() ? QString() : QFileInfo(m_caFile).absolutePath();
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Autoridade certificadora (PEM)"), start,
        QStringLiteral("Certificados PEM (*.pem *.crt *.cer);;Todos os arquivos (*)"));
    if (!chosen.isEmpty()) {
        setCaFile(chosen);
    }
}

void MainWindow::cbAuthChange() {
    const CredentialBoxes boxes = switchAuthentication(
        inputs().authIndex,
        {m_ui->edtUsername->text(), m_ui->edtPassword->text(), m_ui->edtUsername->isEnabled()},
        systemAccountSource());
    m_ui->edtPassword->setText(boxes.password);
    m_ui->edtUsername->setText(boxes.user);
    m_ui->edtUsername->setEnabled(boxes.enabled);
    m_ui->edtPassword->setEnabled(boxes.enabled);
}

void MainWindow::runHandler(const std::function<void()>& handler) {
    m_guard.run([&] {
        try {
            handler();
        } catch (...) {
            // The error dialog then opens over the window as the handler left it.
            showHeldStatus();
            throw;
        }
    });
    showHeldStatus();
}

// Login and the patch run keep the window painting while they work: the controls that would
// start or disturb another one are disabled, input to the window is discarded, the wait cursor
// shows, and a close request waits until they return.
void MainWindow::runLongHandler(const std::function<void()>& handler) {
    if (m_busy) {
        return;
    }
    m_busy = true;
    m_ui->Panel1->setEnabled(false);
    m_ui->tv->setEnabled(false);
    {
        InputDiscarder discarder(*this);
        // The first catch-up of the handler always paints (the page switch before the connect).
        m_lastScreenUpdate.invalidate();
        runHandler([this, &handler] {
            // Left before the error dialog opens, which then shows the normal cursor.
            WaitCursor cursor;
            try {
                handler();
            } catch (const StopError&) {
                // Stopped because the window is closing: the log has it, no dialog holds the
                // close up.
                if (!m_closePending) {
                    throw;
                }
            }
        });
    }
    m_ui->Panel1->setEnabled(true);
    m_ui->tv->setEnabled(true);
    m_busy = false;
    updateMarkApplied();
    if (m_closePending) {
        m_closePending = false;
        close();
    }
}

void MainWindow::refreshTree() {
    m_model->refresh();
    m_ui->tv->expandAll();
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown by the program, not the window system restoring it.
    if (event->spontaneous()) {
        return;
    }
    // The client library comes from beside the program this process runs, never from a
    // release folder given to it.
    runHandler([this] {
        m_form->FormShow(m_programFilePath,
                         QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    });
    refreshTree();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_busy) {
        m_closePending = true;
        // A patch run under way stops as Abort does (its batch cancelled at the server); a
        // login finishes first.
        m_form->RunStop.ask();
        event->ignore();
        return;
    }
    const bool closed = m_guard.run([this] { m_form->FormClose(); });
    refreshTree();
    if (closed) {
        const QRect normal = normalGeometry();
        m_windowMemory.remember(isMaximized() && normal.isValid() ? normal.size() : size(),
                                isMaximized());
        event->accept();
    } else {
        event->ignore();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = static_cast<QWidget*>(watched);
        if (mouse->button() == Qt::LeftButton &&
            widget->rect().contains(mouse->position().toPoint())) {
            if (watched == m_ui->Image1) {
                runHandler([this] { m_form->Image1Click(); });
            } else if (watched == m_ui->lblPatchVersion) {
                runHandler([this] { m_form->lblPatchVersionClick(); });
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::showLogPage() {
    m_ui->pControl->setCurrentWidget(m_ui->TabSheet2);
}

void MainWindow::catchUp() {
    updateScreenWhenDue();
}

void MainWindow::updateScreenWhenDue() {
    if (!m_lastScreenUpdate.isValid() || m_lastScreenUpdate.elapsed() >= kScreenIntervalMs) {
        updateScreen();
    }
}

void MainWindow::updateScreen() {
    m_lastScreenUpdate.start();
    showHeldStatus();
    QCoreApplication::processEvents();
}

OperatorInputs MainWindow::inputs() const {
    // An item counts as selected only while the box shows exactly its text.
    const int authIndex = m_ui->cbAuth->findText(m_ui->cbAuth->currentText(), Qt::MatchExactly);
    LoginSecurity security;
    security.encryption = static_cast<Encryption>(std::max(0, m_ui->cbEncrypt->currentIndex()));
    security.trustServerCertificate = m_ui->chkTrustCert->isChecked();
    security.caFile = m_caFile;
    security.names.caFile = QStringLiteral("\"Autoridade (CA)...\"");
    security.names.trust = QStringLiteral("\"Confiar no certificado do servidor\"");
    security.names.hostName = QStringLiteral("the command line's --host-name-in-certificate");
    return {m_ui->edtInstancia->text(), m_ui->edtPorta->text(),    authIndex,
            m_ui->edtUsername->text(),  m_ui->edtPassword->text(), security};
}

void MainWindow::setLoginButton(const QString& caption, int loggedInFlag) {
    m_ui->btnLogin->setText(caption);
    m_ui->btnLogin->setProperty("tag", loggedInFlag);
}

int MainWindow::loginFlag() const {
    return m_ui->btnLogin->property("tag").toInt();
}

void MainWindow::setLoginCursorBusy(bool busy) {
    if (busy) {
        m_ui->btnLogin->setCursor(Qt::WaitCursor);
    } else {
        m_ui->btnLogin->unsetCursor();
    }
}

void MainWindow::setPatchEnabled(bool enabled) {
    m_ui->btnPatch->setEnabled(enabled);
}

// Status texts and the progress position change once per script; like the log lines they
// reach the controls when the screen is brought up to date (a progress bar repaints at once on
// every visible change).
void MainWindow::setStatusText(int panel, const QString& text) {
    if (panel >= 0 && panel < static_cast<int>(m_panels.size())) {
        holdStatus();
        m_heldStatus[panel] = text;
    }
}

// Held values also reach the controls as soon as the event loop runs.
void MainWindow::holdStatus() {
    if (!m_statusHeld) {
        m_statusHeld = true;
        QTimer::singleShot(0, this, [this] { showHeldStatus(); });
    }
}

void MainWindow::showHeldStatus() {
    m_statusHeld = false;
    bool panelTwo = std::exchange(m_serverMessageHeld, false);
    for (std::size_t i = 0; i < m_panels.size(); ++i) {
        if (!m_heldStatus[i]) {
            continue;
        }
        if (i == 2) {
            m_panelTwoText = *m_heldStatus[i];
            panelTwo = true;
        } else {
            m_panels[i]->setText(*m_heldStatus[i]);
            // The panels are narrow; the full text shows when the pointer rests on one.
            m_panels[i]->setToolTip(*m_heldStatus[i]);
        }
        m_heldStatus[i].reset();
    }
    fitStatusPanels();
    if (panelTwo) {
        showPanelTwo();
    }
    if (m_heldProgress) {
        m_ui->ProgressBar1->setValue(*m_heldProgress);
        m_heldProgress.reset();
    }
    m_memo1->flush();
}

void MainWindow::setProgress(int maximum, int position, int step) {
    // A bar whose maximum equals its minimum would show a busy animation; an empty run shows
    // an empty bar instead.
    m_ui->ProgressBar1->setRange(0, std::max(maximum, 1));
    m_ui->ProgressBar1->setProperty("step", step);
    setProgressPosition(position);
}

void MainWindow::setProgressPosition(int position) {
    holdStatus();
    m_heldProgress = position;
}

void MainWindow::setHeaderText(const QString& text) {
    m_ui->lblPatchVersion->setText(text);
}

MsgButton MainWindow::messageDialog(const std::optional<QString>& title, const QString& text,
                                    MsgKind kind, MsgButtons buttons) {
    showHeldStatus();
    // The run waits for the operator here, not for the server.
    const CursorLift normalCursor;
    return MessageDialog::ask(this, title, text, kind, buttons);
}

}  // namespace qm
