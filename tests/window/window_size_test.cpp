// The window opens at the size it was drawn for, grows with the tree, the viewer and the log
// taking the room, and opens again at the size it was closed at. Settings of its own (see
// CMakeLists.txt), so the other window tests keep opening at the drawn size.
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include "WindowFixture.h"
#include "console/window/ScriptEditor.h"

using namespace qm;
using namespace qm::test;

namespace {

const QString kLongName = QStringLiteral("004_relatorio_de_faturamento_por_filial.sql");

void forgetSize() {
    QSettings(QStringLiteral("Quillmark"), QStringLiteral("Quillmark")).remove("window");
}

QModelIndex findNode(QTreeView* tree, const QString& text) {
    const QModelIndexList hits =
        tree->model()->match(tree->model()->index(0, 0), Qt::DisplayRole, text, 1,
                             Qt::MatchExactly | Qt::MatchRecursive);
    return hits.isEmpty() ? QModelIndex() : hits.first();
}

// Whether the node's whole name shows: its icon, the gap and the text end inside the tree.
bool wholeNameShows(QTreeView* tree, const QString& name) {
    const QRect rect = tree->visualRect(findNode(tree, name));
    const int textEnd =
        rect.left() + tree->iconSize().width() + 8 + tree->fontMetrics().horizontalAdvance(name);
    return rect.isValid() && textEnd <= tree->viewport()->width();
}

// Where the room went at window size `size`: every control of the pages and the status bar
// reaches the right and bottom edges; the header and the login keep their places.
void checkLayout(WindowUnderTest& w, const QSize& size) {
    const int wider = size.width() - 796;
    QCOMPARE(w.window->size(), size);
    QCOMPARE(w.get<QWidget>("Panel2")->geometry(), QRect(0, 0, size.width(), 97));
    QCOMPARE(w.get<QWidget>("Image1")->geometry(), QRect(743 + wider, 16, 52, 49));
    QCOMPARE(w.get<QWidget>("Panel1")->geometry(), QRect(0, 97, size.width(), 104));
    QCOMPARE(w.get<QWidget>("btnPatch")->geometry(), QRect(704, 6, 86, 92));
    QCOMPARE(w.get<QWidget>("pControl")->geometry(),
             QRect(0, 201, size.width(), size.height() - 224));
    QCOMPARE(w.get<QStatusBar>("StatusBar1")->geometry(),
             QRect(0, size.height() - 23, size.width(), 23));
    QCOMPARE(w.get<QProgressBar>("ProgressBar1")->geometry(),
             QRect(504, size.height() - 23, 280 + wider, 23));
    QCOMPARE(w.get<QLabel>("StatusPanel3")->geometry().right(), 699 + wider);
    auto* tree = w.get<QTreeView>("tv");
    auto* viewer = w.get<ScriptEditor>("Memo2");
    QTRY_COMPARE(tree->width(), 221 + wider / 3);
    const QWidget* page = w.get<QWidget>("TabSheet1");
    // The pages' layouts follow when the event loop runs.
    QTRY_COMPARE(viewer->x(), tree->geometry().right() + 1);
    QTRY_COMPARE(viewer->geometry().right(), page->width() - 1);
    QTRY_COMPARE(viewer->height(), page->height());
}

}  // namespace

class WindowSizeTest : public QObject {
    Q_OBJECT
private slots:
    void init() { forgetSize(); }
    void cleanup() { forgetSize(); }

    void growsAndOpensAgainAtTheSizeItWasClosedAt() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        folder.write("03_relatorios.patch", (kLongName + QStringLiteral("\r\n")).toUtf8());
        folder.write("03_relatorios/" + kLongName, "SELECT 1 AS um\r\n");
        const QSize larger(1500, 900);
        {
            WindowUnderTest w(folder);
            QVERIFY(w.showExposed());
            checkLayout(w, QSize(796, 600));
            auto* tree = w.get<QTreeView>("tv");
            QVERIFY2(!wholeNameShows(tree, kLongName), "the drawn size cuts the long name");
            saveScreenshot(*w.window, "30-window-drawn-size");

            w.window->resize(larger);
            checkLayout(w, larger);
            QTRY_VERIFY(wholeNameShows(tree, kLongName));
            saveScreenshot(*w.window, "31-window-larger");

            // The log page takes the whole width and height of the pages.
            auto* pages = w.get<QTabWidget>("pControl");
            pages->setCurrentIndex(1);
            auto* log = w.get<QPlainTextEdit>("Memo1");
            QTRY_COMPARE(log->width(), pages->currentWidget()->width());
            QCOMPARE(log->height(), pages->currentWidget()->height());
            QVERIFY(log->width() > 1400);
            pages->setCurrentIndex(0);

            // Never smaller than drawn.
            w.window->resize(500, 400);
            checkLayout(w, QSize(796, 600));
            w.window->resize(larger);
            QVERIFY(w.window->close());
        }
        QCOMPARE(QSettings(QStringLiteral("Quillmark"), QStringLiteral("Quillmark"))
                     .value("window/size")
                     .toSize(),
                 larger);
        WindowUnderTest again(folder);
        QCOMPARE(again.window->size(), larger);
        QVERIFY(again.showExposed());
        checkLayout(again, larger);
    }
};

QTEST_MAIN(WindowSizeTest)
#include "window_size_test.moc"
