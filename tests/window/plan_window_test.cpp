// The window's two controls for a reviewed run: the tree's "Marcar até aqui como aplicado..."
// and opening a plan file the next run is checked against, against the local TDS test server.
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include "TdsTestServer.h"
#include "TempFolder.h"
#include "TestSession.h"
#include "WindowFixture.h"
#include "catalogue/FileMD5.h"
#include "console/TForm1.h"
#include "execution/PlanText.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"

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

QModelIndex item(QTreeView* tree, const QString& set, const QString& script) {
    QAbstractItemModel* model = tree->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex s = model->index(row, 0);
        for (int child = 0; s.data().toString() == set && child < model->rowCount(s); ++child) {
            if (model->index(child, 0, s).data().toString() == script) {
                return model->index(child, 0, s);
            }
        }
    }
    return {};
}

QStringList runSql(const TdsTestServer& server, const QString& sql) {
    Connection conn;
    connectTo(conn, server);
    Query query(conn);
    query.addSQL(sql);
    query.Open();
    QStringList values;
    for (int row = 0; row < query.RecordCount(); ++row) {
        values << query.field(row, query.columnNames().first()).toString();
    }
    return values;
}

// The next modal dialog's title and texts, with a picture of it; then it is closed.
struct DialogGrabber {
    explicit DialogGrabber(const QString& screenshot) {
        QObject::connect(&timer, &QTimer::timeout, [this, screenshot] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                timer.stop();
                saveScreenshot(*dialog, screenshot);
                text = dialog->windowTitle();
                for (const QLabel* label : dialog->findChildren<QLabel*>()) {
                    text += u'\n' + label->text();
                }
                dialog->close();
            }
        });
        timer.start(100);
    }
    QTimer timer;
    QString text;
};

void writeFolder(const TempFolder& folder) {
    folder.write("patch.ver", "202405\r\n");
    folder.write("01_base.patch", "create_tables.sql\r\nviews.sql\r\n");
    folder.write("01_base/create_tables.sql", "CREATE TABLE t1 (id int)\r\nGO\r\nPRINT 'ok'\r\n");
    folder.write("01_base/views.sql", "CREATE VIEW v1 AS SELECT 1 AS one\r\n");
    folder.write("02_fixes.patch", "fix_names.sql\r\n");
    folder.write("02_fixes/fix_names.sql", "UPDATE t1 SET id = id\r\n");
}

}  // namespace

class PlanWindowTest : public QObject {
    Q_OBJECT
private slots:
    // "Marcar até aqui como aplicado..." asks first (no: nothing recorded), then records the
    // scripts up to the chosen one without sending any of their batches.
    void baselineUpToAScriptFromTheTree() {
        TdsTestServer server;
        TempFolder folder;
        writeFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* tree = w.get<QTreeView>("tv");
        auto* action = w.window->findChild<QAction*>("actBaseline");
        QVERIFY(action != nullptr);
        QVERIFY(tree->actions().contains(action));
        QCOMPARE(action->text(), QString("Marcar até aqui como aplicado..."));
        tree->setCurrentIndex(item(tree, "01_base", "views.sql"));
        QVERIFY2(!action->isEnabled(), "offered before the login");
        logIn(w, server);
        tree->setCurrentIndex(item(tree, "01_base", "create_tables.sql"));
        tree->setCurrentIndex(item(tree, "01_base", "views.sql"));
        QVERIFY(action->isEnabled());
        {
            // The menu the tree opens on a right click: its actions, as they stand now.
            QMenu menu;
            menu.addActions(tree->actions());
            menu.popup(tree->mapToGlobal(tree->visualRect(tree->currentIndex()).center()));
            QVERIFY(QTest::qWaitForWindowExposed(&menu));
            saveScreenshot(menu, "19-tree-menu");
            menu.close();
        }

        {
            DialogGrabber grabber("20-baseline-question");
            action->trigger();
            QVERIFY2(grabber.text.contains("Marcar como aplicados, sem executar, 2 script(s) até "
                                           "01_base\\views.sql?"),
                     qPrintable(grabber.text));
        }
        QVERIFY(runSql(server, "select patchfile from tQuillmark").isEmpty());

        MessageDialog::setNextAnswer(mbYes);
        action->trigger();
        QCOMPARE(runSql(server, "select patchfile from tQuillmark"),
                 (QStringList{"create_tables.sql", "views.sql"}));
        for (const QString& batch : server.batches()) {
            QVERIFY2(!batch.contains("CREATE TABLE t1") && !batch.contains("CREATE VIEW v1"),
                     qPrintable(batch));
        }
        const QString log = w.get<QPlainTextEdit>("Memo1")->toPlainText();
        QVERIFY(log.contains("Script marcado como aplicado (baseline) por "));
        QVERIFY(log.contains(": 01_base\\views.sql (md5 " +
                             FileMD5(folder.path("01_base/views.sql")) + ")"));
        QVERIFY(log.contains("Log salvo em: "));
        QCOMPARE(w.get<QLabel>("StatusPanel1")->text(), QString("Novos: 1, alterados: 0"));
        w.get<QTabWidget>("pControl")->setCurrentIndex(0);
        saveScreenshot(*w.window, "21-baseline-done");

        // Again up to the same script: nothing is left, so nothing is asked or recorded.
        {
            DialogGrabber grabber("22-baseline-nothing-left");
            action->trigger();
            QVERIFY2(grabber.text.contains("Nada a marcar como aplicado: nenhum script a "
                                           "registrar até 01_base\\views.sql."),
                     qPrintable(grabber.text));
        }
        QCOMPARE(runSql(server, "select patchfile from tQuillmark").size(), 2);
        QVERIFY(w.get<QPlainTextEdit>("Memo1")->toPlainText().contains(
            " -> Nada a marcar como aplicado (baseline): nenhum script a registrar até "
            "01_base\\views.sql."));
    }

    // A plan file opened from the tree's menu: the run is refused while a script differs from
    // the plan, names it, and runs once the release is as reviewed, logging the identifier.
    void runIsCheckedAgainstTheOpenedPlan() {
        TdsTestServer server;
        TempFolder folder;
        writeFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        logIn(w, server);
        TForm1& form = w.window->form();
        const RunPlan plan = form.plan(false);
        const QString planFile = folder.path("review.sql");
        {
            QFile file(planFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            writePlanSql(plan, {form.tv, form.AppDir, form.Who}, file);
        }
        w.window->choosePlanFile = [planFile] { return planFile; };
        auto* open = w.window->findChild<QAction*>("actOpenPlan");
        QVERIFY(open != nullptr);
        QVERIFY(w.get<QTreeView>("tv")->actions().contains(open));
        open->trigger();
        auto* memo = w.get<QPlainTextEdit>("Memo1");
        QVERIFY(memo->toPlainText().contains("Plano aberto para conferir a execução: " + plan.id));

        const QByteArray original = "UPDATE t1 SET id = id\r\n";
        folder.write("02_fixes/fix_names.sql", "UPDATE t1 SET id = id + 1\r\n");
        MessageDialog::setNextAnswer(mbOK);
        MessageDialog::setNextAnswer(mbYes);
        {
            DialogGrabber grabber("22-plan-changed");
            QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);
            QVERIFY2(grabber.text.contains("Atenção, o plano mudou desde a revisão !"),
                     qPrintable(grabber.text));
        }
        QCOMPARE(form.LastPatchOutcome, PatchOutcome::PlanChanged);
        QVERIFY(
            memo->toPlainText().contains(" -> Plano alterado: 02_fixes\\fix_names.sql: agora "
                                         "new (md5 "));
        QVERIFY(runSql(server, "select patchfile from tQuillmark").isEmpty());
        w.get<QTabWidget>("pControl")->setCurrentIndex(1);
        saveScreenshot(*w.window, "23-plan-changed-log");

        folder.write("02_fixes/fix_names.sql", original);
        MessageDialog::setNextAnswer(mbOK);
        MessageDialog::setNextAnswer(mbYes);
        QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);
        QCOMPARE(form.LastPatchOutcome, PatchOutcome::Finished);
        QVERIFY(memo->toPlainText().contains(" -> Plano conferido: " + plan.id));
        QCOMPARE(runSql(server, "select patchfile from tQuillmark").size(), 3);
        QVERIFY2(!form.ApprovedPlan, "a plan is approved for one run");
    }
};

QTEST_MAIN(PlanWindowTest)
#include "plan_window_test.moc"
