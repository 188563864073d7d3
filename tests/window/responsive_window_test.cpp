// The window while a login or a patch run works: it keeps painting through long batches, input
// meant for it is discarded rather than replayed, the wait cursor shows, the final status agrees
// with the log, and closing does not wait for a server that stopped answering.
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>
#include <algorithm>
#include <vector>

#include "TdsTestServer.h"
#include "WindowFixture.h"
#include "console/TForm1.h"

using namespace qm;
using namespace qm::test;

namespace {

void typeInputs(WindowUnderTest& w, const TdsTestServer& server, const QString& password) {
    QTest::keyClicks(w.get<QLineEdit>("edtInstancia"), server.host());
    QTest::keyClicks(w.get<QLineEdit>("edtPorta"), QString::number(server.port()));
    w.get<QComboBox>("cbAuth")->setCurrentIndex(0);
    w.get<QComboBox>("cbEncrypt")->setCurrentIndex(1);  // optional: the test server has no TLS
    QTest::keyClicks(w.get<QLineEdit>("edtUsername"), server.options().user);
    QTest::keyClicks(w.get<QLineEdit>("edtPassword"), password);
}

bool logIn(WindowUnderTest& w, const TdsTestServer& server) {
    if (!w.showExposed()) {
        return false;
    }
    typeInputs(w, server, server.options().password);
    QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
    return w.window->loginFlag() == 1;
}

QString logText(WindowUnderTest& w) {
    return w.get<QPlainTextEdit>("Memo1")->toPlainText();
}

int logins(const TdsTestServer& server) {
    int count = 0;
    for (const QJsonObject& record : server.records()) {
        count += record.value("event").toString() == "login" ? 1 : 0;
    }
    return count;
}

// A point inside a control, in the coordinates of the native window.
QPoint centreOf(WindowUnderTest& w, QWidget* control) {
    return control->mapTo(w.window.get(), control->rect().center());
}

// Operator input through the native window, the way the window system delivers it: a double
// click on Login, a click on the catalogue page's tab, and keys typed into the log.
void operatorInput(WindowUnderTest& w) {
    QWindow* native = w.window->windowHandle();
    QTest::mouseDClick(native, Qt::LeftButton, {}, centreOf(w, w.get<QPushButton>("btnLogin")));
    QTabBar* tabs = w.get<QTabWidget>("pControl")->tabBar();
    const QPoint firstTab = tabs->mapTo(w.window.get(), tabs->tabRect(0).center());
    QTest::mouseClick(native, Qt::LeftButton, {}, firstTab);
    auto* memo = w.get<QPlainTextEdit>("Memo1");
    QTest::mouseClick(native, Qt::LeftButton, {}, centreOf(w, memo));
    QTest::keyClicks(memo, "typed");
}

// Records when the watched controls paint.
class PaintClock : public QObject {
public:
    QElapsedTimer clock;
    std::vector<qint64> paints;

    explicit PaintClock(std::initializer_list<QWidget*> controls) {
        clock.start();
        for (QWidget* control : controls) {
            control->installEventFilter(this);
        }
    }
    // Paints between `from` and `to`, and the longest time without one in that span.
    std::pair<int, qint64> within(qint64 from, qint64 to) const {
        int count = 0;
        qint64 last = from;
        qint64 longest = 0;
        for (qint64 t : paints) {
            if (t >= from && t <= to) {
                ++count;
                longest = std::max(longest, t - last);
                last = t;
            }
        }
        return {count, std::max(longest, to - last)};
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            paints.push_back(clock.elapsed());
        }
        return false;
    }
};

}  // namespace

class ResponsiveWindowTest : public QObject {
    Q_OBJECT
private slots:
    // A three-second batch whose reply streams the whole time, as a long loop on a real server
    // does. Windows moved over ours ask it to repaint every few milliseconds meanwhile.
    void windowPaintsThroughAStreamingBatchAndDiscardsInput() {
        TdsTestServer::Options options;
        options.streamMs = 5;
        TdsTestServer server(options);
        TempFolder folder;
        folder.write("patch.ver", "5\r\n");
        folder.write("01_a.patch", "slow.sql\r\n");
        folder.write("01_a/slow.sql", "WAITFOR DELAY '00:00:03'\r\n");
        WindowUnderTest w(folder);
        QVERIFY(logIn(w, server));

        auto* memo = w.get<QPlainTextEdit>("Memo1");
        auto* status = w.get<QStatusBar>("StatusBar1");
        PaintClock paints({memo->viewport(), status});
        qint64 started = -1;
        bool pathShownDuringBatch = false;
        bool inputSent = false;
        bool waitCursor = false;
        QTimer exposer;
        QObject::connect(&exposer, &QTimer::timeout, [&] {
            if (!w.window->busy()) {
                return;
            }
            if (started < 0) {
                started = paints.clock.elapsed();
            }
            memo->viewport()->update();
            status->update();
            // By then the lookup is long done and the batch runs.
            if (!inputSent && paints.clock.elapsed() - started > 1500) {
                inputSent = true;
                pathShownDuringBatch = logText(w).contains(folder.path("01_a/slow.sql"));
                waitCursor = QGuiApplication::overrideCursor() != nullptr &&
                             QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
                saveScreenshot(*w.window, "09-streaming-batch");
                operatorInput(w);
            }
        });
        exposer.start(10);
        MessageDialog::setNextAnswer(mbOK);
        MessageDialog::setNextAnswer(mbYes);
        QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);
        const qint64 ended = paints.clock.elapsed();
        exposer.stop();

        QVERIFY(started >= 0);
        QVERIFY2(ended - started >= 2500, qPrintable(QString::number(ended - started)));
        const auto [count, longestGap] = paints.within(started, ended);
        QVERIFY2(count >= (ended - started) / 100, qPrintable(QString::number(count)));
        QVERIFY2(longestGap <= 300, qPrintable(QString::number(longestGap)));
        QVERIFY(inputSent);
        QVERIFY(pathShownDuringBatch);
        QVERIFY(waitCursor);

        // The run ended logged out; nothing of the input arrived afterwards.
        QVERIFY(logText(w).contains(" -> Total de erros: 0\n"));
        QVERIFY(logText(w).endsWith(" -> Logout OK!"));
        QCOMPARE(w.window->loginFlag(), 0);
        QCOMPARE(logins(server), 1);
        QVERIFY(!logText(w).contains("typed"));
        QCOMPARE(w.get<QTabWidget>("pControl")->currentIndex(), 1);
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        QCOMPARE(w.aborts, 0);
    }

    // A login whose scripts take long to read (one reading thread here, and a count shown from
    // the start): the status bar counts the scripts read while the window keeps painting, and
    // the tracking summary takes the count's place once the read is done.
    void readingTheScriptsShowsACountAndKeepsPainting() {
        TdsTestServer server;
        TempFolder folder;
        folder.write("patch.ver", "5\r\n");
        QByteArray list;
        const QByteArray text = "select 1\r\n" + QByteArray(4 << 20, '-');
        constexpr int kScripts = 40;
        for (int i = 0; i < kScripts; ++i) {
            const QByteArray name = "s" + QByteArray::number(i) + ".sql";
            list += name + "\r\n";
            folder.write("01_a/" + QString::fromLatin1(name), text);
        }
        folder.write("01_a.patch", list);
        WindowUnderTest w(folder);
        w.window->form().ReadingThreads = 1;
        w.window->form().ReadingShownAfterMs = 0;
        QVERIFY(w.showExposed());
        typeInputs(w, server, server.options().password);

        auto* status = w.get<QStatusBar>("StatusBar1");
        auto* panel = w.get<QLabel>("StatusPanel1");
        PaintClock paints({status});
        QStringList counts;
        QTimer exposer;
        QObject::connect(&exposer, &QTimer::timeout, [&] {
            status->update();
            const QString shown = panel->text();
            if (shown.startsWith("Lendo scripts: ") && !counts.contains(shown)) {
                if (counts.isEmpty()) {
                    saveScreenshot(*w.window, "25-reading-scripts");
                }
                counts << shown;
            }
        });
        exposer.start(10);
        const qint64 started = paints.clock.elapsed();
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        const qint64 ended = paints.clock.elapsed();
        exposer.stop();

        QCOMPARE(w.window->loginFlag(), 1);
        QVERIFY2(!counts.isEmpty(), "no count shown");
        for (const QString& count : counts) {
            QVERIFY2(QRegularExpression("^Lendo scripts: \\d+ de 40$").match(count).hasMatch(),
                     qPrintable(count));
        }
        const auto [count, longestGap] = paints.within(started, ended);
        QVERIFY2(count >= counts.size(), qPrintable(QString::number(count)));
        QCOMPARE(panel->text(), QStringLiteral("Novos: 40, alterados: 0"));
        QVERIFY(logText(w).contains("Scripts a executar: 40 (novos: 40, alterados: 0)"));
    }

    // A double click on Login: the second click arrives while the login runs and is dropped,
    // so the operator stays logged in. The wait cursor shows meanwhile and goes afterwards,
    // also when the login is refused.
    void secondClickOfADoubleClickOnLoginIsDiscarded_data() {
        QTest::addColumn<bool>("rightPassword");
        QTest::newRow("login accepted") << true;
        QTest::newRow("login refused") << false;
    }
    void secondClickOfADoubleClickOnLoginIsDiscarded() {
        QFETCH(bool, rightPassword);
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        typeInputs(w, server, rightPassword ? server.options().password : "wrong");
        w.get<QTabWidget>("pControl")->setCurrentIndex(0);

        bool waitCursor = false;
        QTimer::singleShot(0, [&] {
            waitCursor = QGuiApplication::overrideCursor() != nullptr &&
                         QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
            operatorInput(w);
        });
        QTest::mouseClick(w.window->windowHandle(), Qt::LeftButton, {},
                          centreOf(w, w.get<QPushButton>("btnLogin")));

        QVERIFY(waitCursor);
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        QCOMPARE(w.window->loginFlag(), rightPassword ? 1 : 0);
        QVERIFY(!logText(w).contains("Logout OK!"));
        QVERIFY(!logText(w).contains("typed"));
        QCOMPARE(w.get<QTabWidget>("pControl")->currentIndex(), 1);
        QCOMPARE(logins(server), 1);
    }

    // The status bar's error count after the run is the log's total, whether the run finished
    // or an error stopped it (here the script drops the tracking table it is recorded in).
    void finalErrorCountAgreesWithTheLog_data() {
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("finished") << QByteArray("RAISERROR('two', 16, 1)\r\n") << 2 << false;
        QTest::newRow("stopped")
            << QByteArray("RAISERROR('two', 16, 1)\r\nGO\r\nDROP TABLE dbo.tQuillmark\r\n") << 2
            << true;
    }
    void finalErrorCountAgreesWithTheLog() {
        QFETCH(QByteArray, second);
        QFETCH(int, errors);
        QFETCH(bool, stopped);
        TdsTestServer server;
        TempFolder folder;
        folder.write("patch.ver", "5\r\n");
        folder.write("01_a.patch", "one.sql\r\ntwo.sql\r\n");
        folder.write("01_a/one.sql", "RAISERROR('one', 16, 1)\r\nGO\r\nPRINT 'one'\r\n");
        folder.write("01_a/two.sql", second);
        WindowUnderTest w(folder);
        QVERIFY(logIn(w, server));

        MessageDialog::setNextAnswer(mbOK);
        MessageDialog::setNextAnswer(mbYes);
        ErrorDialog::setNextAnswer(ErrorDialog::Continue);
        QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);

        const QString expected = QStringLiteral("ErrorCount: %1").arg(errors);
        QCOMPARE(w.get<QLabel>("StatusPanel2")->text(), expected);
        QCOMPARE(w.window->form().ErrorCount, errors);
        QCOMPARE(ErrorDialog::takeShown().size(), stopped ? 1 : 0);
        if (!stopped) {
            QVERIFY(logText(w).contains(QStringLiteral(" -> Total de erros: %1\n").arg(errors)));
        }
        QCOMPARE(w.window->loginFlag(), stopped ? 1 : 0);
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
        saveScreenshot(*w.window, stopped ? "10-run-stopped" : "10-run-finished");
    }

    // Closing while logged in to a server that stopped answering: the window goes and the
    // session is dropped after the ten seconds the rollback and close may take.
    void closingDoesNotWaitForAStoppedServer() {
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(logIn(w, server));
        server.suspend();
        QElapsedTimer timer;
        timer.start();
        w.window->close();
        QVERIFY(!w.window->isVisible());
        w.window.reset();
        const qint64 elapsed = timer.elapsed();
        server.resume();
        QVERIFY2(elapsed < 13000, qPrintable(QString::number(elapsed)));
    }
};

QTEST_MAIN(ResponsiveWindowTest)
#include "responsive_window_test.moc"
