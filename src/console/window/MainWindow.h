#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "common/WindowOps.h"
#include "console/SecurityMemory.h"
#include "console/window/HandlerGuard.h"
#include "console/window/PlainTextLines.h"
#include "console/window/ScintillaLines.h"
#include "console/window/WindowMemory.h"

class QAction;
class QLabel;

namespace Ui {
class Form1;
}

namespace qm {

class CatalogueModel;
class TForm1;

// Form1 on the screen: the layout, the binding of control events to TForm1's handlers, and the
// window operations the logic uses.
class MainWindow : public QWidget, public WindowOps {
    Q_OBJECT
public:
    // endProcess: see HandlerGuard; it is called on Abort in the error dialog.
    MainWindow(QString programFilePath, std::function<void()> endProcess,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    TForm1& form() { return *m_form; }
    // Moves the window to the middle of its screen and shows it, at the size it was closed at.
    void showCentred();
    // True while a login or a patch run is under way.
    bool busy() const { return m_busy; }
    // Asks for the plan file to check the next run against; empty: none chosen. A file dialog
    // unless set otherwise.
    std::function<QString()> choosePlanFile;
    // Asks where the last run's report page goes, `suggested` first; empty: not saved. A file
    // dialog unless set otherwise.
    std::function<QString(const QString& suggested)> chooseReportFile;

    void showLogPage() override;
    void catchUp() override;
    OperatorInputs inputs() const override;
    void setLoginButton(const QString& caption, int loggedInFlag) override;
    int loginFlag() const override;
    void setLoginCursorBusy(bool busy) override;
    void setPatchEnabled(bool enabled) override;
    void setStatusText(int panel, const QString& text) override;
    void setProgress(int maximum, int position, int step) override;
    void setProgressPosition(int position) override;
    void setHeaderText(const QString& text) override;
    void setServerMessage(const QString& text) override;
    MsgButton messageDialog(const std::optional<QString>& title, const QString& text, MsgKind kind,
                            MsgButtons buttons) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setUpLook();
    void setUpStatusBar();
    void setUpTree();
    void setUpTreeMenu();
    void layOut();
    void fitStatusPanels();
    void showPanelTwo();
    void updateMarkApplied();
    void markAppliedClick();
    void markInterruptedContent(int flat, const QString& title);
    void baselineClick();
    void openPlanClick();
    // The patch run, followed by a report kept for "Salvar relatório...".
    void patchClick();
    void keepReport(const QByteArray& page, const QString& logFile);
    void saveReportClick();
    void logMenu(const QPoint& at);
    void bindEvents();
    void cbAuthChange();
    void recallSecurity();
    // The authority file the login trusts besides the system's; empty: none.
    void setCaFile(const QString& path);
    void chooseCaFile();
    void runHandler(const std::function<void()>& handler);
    void runLongHandler(const std::function<void()>& handler);
    void refreshTree();
    // Brings the screen up to date when the last update is old enough (see updateScreen).
    void updateScreenWhenDue();
    // Shows the held-back log lines and handles the waiting window events (repaint, a held
    // close request; input is discarded while a long handler runs).
    void updateScreen();
    // Puts the held-back status texts, progress position and log lines on the controls.
    void showHeldStatus();
    void holdStatus();

    std::unique_ptr<Ui::Form1> m_ui;
    QString m_programFilePath;
    std::unique_ptr<PlainTextLines> m_memo1;
    std::unique_ptr<ScintillaLines> m_memo2;
    HandlerGuard m_guard;
    std::unique_ptr<TForm1> m_form;
    CatalogueModel* m_model = nullptr;
    QAction* m_markApplied = nullptr;
    QAction* m_baseline = nullptr;
    QAction* m_openPlan = nullptr;
    QAction* m_saveReport = nullptr;
    QByteArray m_reportPage;  // the last run's report; empty before a run
    QString m_reportSuggestion;
    std::array<QLabel*, 4> m_panels{};
    bool m_busy = false;
    bool m_closePending = false;
    QElapsedTimer m_lastScreenUpdate;
    std::array<std::optional<QString>, 4> m_heldStatus;
    // Panel 2 shows its own text (the error count) and, while a script runs, the server's newest
    // message after it.
    QString m_panelTwoText;
    QString m_serverMessage;
    bool m_serverMessageHeld = false;
    std::optional<int> m_heldProgress;
    bool m_statusHeld = false;
    SecurityMemory m_securityMemory;
    WindowMemory m_windowMemory;
    QString m_caFile;
};

}  // namespace qm
