// "Salvar relatório..." after a run in the window, against the local TDS test server: the page
// of the run that just ended, offered beside its log, its names as text.
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeView>
#include <QtTest>

#include "TdsTestServer.h"
#include "TempFolder.h"
#include "WindowFixture.h"
#include "console/TForm1.h"

using namespace qm;
using namespace qm::test;

namespace {

void logIn(WindowUnderTest& w, const TdsTestServer& server) {
    w.get<QLineEdit>("edtInstancia")->setText(server.host());
    w.get<QLineEdit>("edtPorta")->setText(QString::number(server.port()));
    w.get<QComboBox>("cbAuth")->setCurrentIndex(0);
    w.get<QComboBox>("cbEncrypt")->setCurrentIndex(1);  // optional: the test server has no TLS
    w.get<QLineEdit>("edtUsername")->setText(server.options().user);
    w.get<QLineEdit>("edtPassword")->setText(server.options().password);
    QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
}

void runPatch(WindowUnderTest& w) {
    MessageDialog::setNextAnswer(mbOK);
    MessageDialog::setNextAnswer(mbYes);
    QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The texts of the actions of the next popup menu, with a picture of it; then it is closed.
struct PopupGrabber {
    explicit PopupGrabber(const QString& screenshot) {
        QObject::connect(&timer, &QTimer::timeout, [this, screenshot] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                timer.stop();
                saveScreenshot(*popup, screenshot);
                for (const QAction* action : popup->actions()) {
                    texts << action->text();
                }
                popup->close();
            }
        });
        timer.start(100);
    }
    QTimer timer;
    QStringList texts;
};

}  // namespace

class ReportWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Offered once a run ended, from the log's menu and the tree's; the page is the run's, with
    // a script named as markup shown as text, and it goes where the operator chose.
    void savesTheReportOfTheLastRun() {
        TdsTestServer server;
        TempFolder folder;
        folder.write("patch.ver", "202405\r\n");
        folder.write("01_base.patch", "<script>.sql\r\nfalha \"aspas\".sql\r\n");
        folder.write("01_base/<script>.sql", "SELECT 1\r\n");
        folder.write("01_base/falha \"aspas\".sql",
                     "RAISERROR('Violação <b>grave</b> & ''aspas''', 16, 1)\r\nGO\r\nSELECT 2\r\n");
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* save = w.window->findChild<QAction*>("actSaveReport");
        QVERIFY(save != nullptr);
        QCOMPARE(save->text(), QString("Salvar relatório..."));
        QVERIFY(w.get<QTreeView>("tv")->actions().contains(save));
        QVERIFY2(!save->isEnabled(), "no run yet");
        logIn(w, server);
        QVERIFY2(!save->isEnabled(), "logged in, still no run");

        runPatch(w);
        QCOMPARE(w.window->form().LastPatchOutcome, PatchOutcome::Finished);
        QVERIFY(save->isEnabled());
        auto* memo = w.get<QPlainTextEdit>("Memo1");
        const QRegularExpressionMatch saved =
            QRegularExpression(QStringLiteral("Log salvo em: (.*)\\.log"))
                .match(memo->toPlainText());
        QVERIFY(saved.hasMatch());

        // The log's own menu, where the run leaves the operator, offers it too.
        {
            PopupGrabber grabber("24-log-menu-report");
            emit memo->customContextMenuRequested(QPoint(20, 20));
            QVERIFY2(grabber.texts.contains("Salvar relatório..."),
                     qPrintable(grabber.texts.join(", ")));
        }

        QString suggested;
        const QString chosen = folder.path("relatório da mudança.html");
        w.window->chooseReportFile = [&](const QString& offer) {
            suggested = offer;
            return chosen;
        };
        save->trigger();
        QCOMPARE(suggested, saved.captured(1) + ".html");
        const QString page = QString::fromUtf8(readAll(chosen));
        QVERIFY(page.startsWith("<!DOCTYPE html>"));
        QVERIFY(page.contains(QString("<title>Quillmark run report: dbVantorel on %1:%2</title>")
                                  .arg(server.host())
                                  .arg(server.port())));
        QVERIFY(page.contains("&lt;script&gt;.sql"));
        QVERIFY2(!page.contains("<script"), "a script's name became an element");
        QVERIFY(page.contains("Violação &lt;b&gt;grave&lt;/b&gt; &amp; &#39;aspas&#39;"));
        QVERIFY(page.contains(">Finished with failed batches<"));
        QVERIFY(page.contains(">0 → 202405<"));
        QVERIFY(page.contains("<dd>" + server.options().user + "</dd>"));
        QVERIFY2(!page.contains(server.options().password), "the password in the page");
        QVERIFY(memo->toPlainText().contains("Relatório salvo em: " + chosen));

        // Nowhere to write it: the error dialog says so and the window goes on.
        ErrorDialog::setNextAnswer(ErrorDialog::Continue);
        w.window->chooseReportFile = [&](const QString&) {
            return folder.path("no such folder/report.html");
        };
        save->trigger();
        const QStringList shown = ErrorDialog::takeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains("cannot write"), qPrintable(shown[0]));
        QCOMPARE(w.aborts, 0);
    }
};

QTEST_MAIN(ReportWindowTest)
#include "report_window_test.moc"
