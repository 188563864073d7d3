// The status bar's panels, the progress bar and the screen's updates while a handler works.
#include "console/window/MainWindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "console/window/MainWindowGeometry.h"
#include "ui_MainWindow.h"

namespace qm {

using namespace form_geometry;

namespace {

// Painting after every script or batch would cost more than the run itself. Twenty updates a
// second keep the window live (no more than 100 ms between them) at a tenth of a short
// script's run time; thirty cost half as much again.
constexpr qint64 kScreenIntervalMs = 50;

}  // namespace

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

void MainWindow::setServerMessage(const QString& text) {
    holdStatus();
    m_serverMessage = text;
    m_serverMessageHeld = true;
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

}  // namespace qm
