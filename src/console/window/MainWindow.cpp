#include "console/window/MainWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeView>
#include <algorithm>
#include <utility>

#include "common/Error.h"
#include "console/TForm1.h"
#include "console/window/BusyWindow.h"
#include "console/window/CatalogueModel.h"
#include "console/window/MainWindowGeometry.h"
#include "console/window/MessageDialog.h"
#include "console/window/Pictures.h"
#include "session/login/SecureOpen.h"
#include "ui_MainWindow.h"

namespace qm {

using namespace form_geometry;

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

MsgButton MainWindow::messageDialog(const std::optional<QString>& title, const QString& text,
                                    MsgKind kind, MsgButtons buttons) {
    showHeldStatus();
    // The run waits for the operator here, not for the server.
    const CursorLift normalCursor;
    return MessageDialog::ask(this, title, text, kind, buttons);
}

}  // namespace qm
