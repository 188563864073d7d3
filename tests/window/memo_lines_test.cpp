// The log memo's lines bound to a real QPlainTextEdit: what is held back, inserted and read
// back, and the figures of a large log (printed, never asserted).
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include "WindowFixture.h"
#include "common/RunLog.h"
#include "console/TForm1.h"
#include "console/window/PlainTextLines.h"

using qm::PlainTextLines;
using qm::test::TempFolder;
using qm::test::WindowUnderTest;

namespace {

// Set up like the window's log memo.
struct Memo {
    Memo() {
        edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        edit.setLineWrapMode(QPlainTextEdit::NoWrap);
        edit.resize(780, 400);
        edit.show();
    }
    QPlainTextEdit edit;
    PlainTextLines lines{edit};
};

QStringList numbered(int from, int count) {
    QStringList result;
    for (int i = from; i < from + count; ++i) {
        result.append(QStringLiteral("line %1").arg(i));
    }
    return result;
}

bool showsNewest(const QPlainTextEdit& edit) {
    const QScrollBar* bar = edit.verticalScrollBar();
    return bar->maximum() > 0 && bar->value() == bar->maximum();
}

int largeLogSize() {
    const int size = qEnvironmentVariableIntValue("QUILLMARK_MEMO_LINES");
    return size > 0 ? size : 200000;
}

}  // namespace

class MemoLinesTest : public QObject {
    Q_OBJECT

private slots:
    void heldBackUntilFlushThenInOrder() {
        Memo memo;
        for (const QString& line : numbered(0, 300)) {
            memo.lines.append(line);
        }
        QVERIFY(memo.edit.toPlainText().isEmpty());
        memo.lines.flush();
        for (const QString& line : numbered(300, 200)) {
            memo.lines.append(line);
        }
        // Reading back includes what is still held back.
        QCOMPARE(memo.lines.lines(), numbered(0, 500));
        QCOMPARE(memo.edit.document()->blockCount(), 500);
        QVERIFY(showsNewest(memo.edit));
    }

    // Read back character for character: empty lines, a no-break space, tabs, a line separator.
    void linesReadBackAsWritten() {
        Memo memo;
        const QStringList lines{"",        "a", "",  QString("no%1break").arg(QChar::Nbsp),
                                "\ttab\t", "",  "b", QString("x%1y").arg(QChar::LineSeparator),
                                "  ",      ""};
        for (const QString& line : lines) {
            memo.lines.append(line);
        }
        memo.lines.flush();
        memo.lines.append("");
        QCOMPARE(memo.lines.lines(), lines + QStringList{""});
    }

    void heldBackLinesInsertedWhenTheEventLoopRuns() {
        Memo memo;
        memo.lines.append("first");
        memo.lines.append("second");
        QTRY_COMPARE(memo.edit.toPlainText(), QString("first\nsecond"));
    }

    void operatorEditsReadBackAndKeptAcrossInserts() {
        Memo memo;
        memo.lines.setLines(numbered(0, 100));
        memo.edit.setFocus();
        memo.edit.moveCursor(QTextCursor::End);
        QTest::keyClicks(&memo.edit, " edited");
        QTest::keyClick(&memo.edit, Qt::Key_Return);
        QTest::keyClicks(&memo.edit, "typed");
        memo.lines.append("after");
        QStringList expected = numbered(0, 100);
        expected.last() += " edited";
        expected += QStringList{"typed", "after"};
        QCOMPARE(memo.lines.lines(), expected);
        QVERIFY(showsNewest(memo.edit));
        // An insert lands after the operator's text even when the caret was elsewhere.
        memo.edit.moveCursor(QTextCursor::Start);
        memo.lines.append("last");
        QCOMPARE(memo.lines.lines(), expected + QStringList{"last"});
    }

    void undoNeverRemovesInsertedLines() {
        Memo memo;
        memo.lines.append("logged");
        memo.lines.flush();
        memo.edit.setFocus();
        memo.edit.moveCursor(QTextCursor::End);
        QTest::keyClick(&memo.edit, Qt::Key_Return);
        QTest::keyClicks(&memo.edit, "typed");
        memo.lines.append("logged later");
        memo.lines.flush();
        for (int i = 0; i < 5; ++i) {
            memo.edit.undo();
        }
        QCOMPARE(memo.lines.lines(), (QStringList{"logged", "typed", "logged later"}));
    }

    void clearAndSetLines() {
        Memo memo;
        memo.lines.append("held back");
        memo.lines.clear();
        QVERIFY(memo.lines.lines().isEmpty());
        QTest::qWait(1);
        QVERIFY(memo.edit.toPlainText().isEmpty());
        memo.lines.append("dropped by setLines");
        memo.lines.setLines({"x", "y"});
        QCOMPARE(memo.lines.lines(), (QStringList{"x", "y"}));
        memo.lines.setLines({});
        QVERIFY(memo.lines.lines().isEmpty());
    }

    // Figures for a large log: holding back, the single insert, the first paint, reading back.
    void largeLogFigures() {
        Memo memo;
        QVERIFY(QTest::qWaitForWindowExposed(&memo.edit));
        const int count = largeLogSize();
        const QStringList source = numbered(0, count);
        QElapsedTimer timer;
        timer.start();
        for (const QString& line : source) {
            memo.lines.append(line);
        }
        const qint64 holdBack = timer.restart();
        memo.lines.flush();
        const qint64 insert = timer.restart();
        QCoreApplication::processEvents();
        memo.edit.viewport()->repaint();
        const qint64 paint = timer.restart();
        const QStringList back = memo.lines.lines();
        const qint64 readBack = timer.restart();
        memo.lines.append("one more");
        memo.lines.flush();
        memo.edit.viewport()->repaint();
        const qint64 appendOne = timer.elapsed();
        qInfo(
            "%d lines: hold back %lld ms, insert %lld ms, first paint %lld ms, lines() %lld ms,"
            " one more line %lld ms",
            count, holdBack, insert, paint, readBack, appendOne);
        QCOMPARE(back, source);
        QVERIFY(showsNewest(memo.edit));
        QCOMPARE(memo.edit.document()->lastBlock().text(), QString("one more"));

        // The same log inserted while the memo is on a hidden page, then shown.
        Memo hidden;
        hidden.edit.hide();
        hidden.lines.setLines({});
        for (const QString& line : source) {
            hidden.lines.append(line);
        }
        timer.restart();
        hidden.lines.flush();
        const qint64 hiddenInsert = timer.restart();
        hidden.edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&hidden.edit));
        hidden.edit.viewport()->repaint();
        const qint64 shownPaint = timer.elapsed();
        qInfo("hidden memo: insert %lld ms, shown and painted %lld ms", hiddenInsert, shownPaint);
        QVERIFY(showsNewest(hidden.edit));
    }

    // The window's own path: the log page shown as a run starts, lines logged during the run,
    // the window catching up and painting, the run log read back for saving.
    void largeLogFiguresInTheWindow() {
        TempFolder folder;
        qm::test::writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        w.window->showLogPage();
        QCoreApplication::processEvents();
        auto* memo = w.get<QPlainTextEdit>("Memo1");
        qm::RunLog& log = w.window->form().log;
        log.ClearLog();
        const int count = largeLogSize();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) {
            log.AddLog(QStringLiteral("line %1").arg(i));
        }
        const qint64 holdBack = timer.restart();
        w.window->catchUp();
        const qint64 insert = timer.restart();
        QCoreApplication::processEvents();
        memo->viewport()->repaint();
        const qint64 paint = timer.restart();
        const QStringList back = log.lines().lines();
        const qint64 readBack = timer.elapsed();
        qInfo(
            "window, %d lines: AddLog %lld ms, catchUp %lld ms, first paint %lld ms,"
            " lines() %lld ms",
            count, holdBack, insert, paint, readBack);
        QCOMPARE(back.size(), count);
        QVERIFY(back.last().endsWith(QStringLiteral("line %1").arg(count - 1)));
        QVERIFY(showsNewest(*memo));
    }
};

QTEST_MAIN(MemoLinesTest)
#include "memo_lines_test.moc"
