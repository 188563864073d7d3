#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include "TdsTestServer.h"
#include "TestSession.h"
#include "WindowFixture.h"
#include "catalogue/FileMD5.h"
#include "console/TForm1.h"
#include "console/window/MessageDialog.h"
#include "console/window/Pictures.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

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

void record(const TdsTestServer& server, const QString& name, const QString& md5) {
    Connection conn;
    conn.HostName = server.host();
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    conn.connect();
    Query query(conn);
    query.addSQL(QStringLiteral("insert into tQuillmark (patchfile, md5) values (%1, %2)")
                     .arg(textLiteral(name), textLiteral(md5)));
    query.ExecSQL();
}

// The picture an item shows, as an image to compare with the expected one.
QImage pictureOf(const QModelIndex& index) {
    return index.data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage();
}

// The items under test, found by their texts in the tree.
QModelIndex item(QTreeView* tree, const QString& set, const QString& script = QString()) {
    QAbstractItemModel* model = tree->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex s = model->index(row, 0);
        if (s.data().toString() != set) {
            continue;
        }
        if (script.isEmpty()) {
            return s;
        }
        for (int child = 0; child < model->rowCount(s); ++child) {
            if (model->index(child, 0, s).data().toString() == script) {
                return model->index(child, 0, s);
            }
        }
    }
    return {};
}

// Runs a statement on a session of the test's own; with rows, the first column of each.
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

}  // namespace

class TrackingWindowTest : public QObject {
    Q_OBJECT
private slots:
    void treeShowsWhatTheTrackingTableSays() {
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        folder.write("02_fixes.patch",
                     "fix_names.sql\r\nnew_report.sql\r\nnot_shipped.sql\r\nseta→.sql\r\n"
                     "ansi.sql\r\n");
        folder.write("02_fixes/new_report.sql", "SELECT 2\r\n");
        folder.write("02_fixes/seta→.sql", "SELECT 3\r\n");
        // A file with a UTF-8 mark saved again as "ANSI": its text would not reach the server.
        folder.write("02_fixes/ansi.sql", "\xEF\xBB\xBFSELECT 'revis\xE3o'\r\n");
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* tree = w.get<QTreeView>("tv");

        // Logged in once for the tables, then two scripts are recorded: one as it is on disk,
        // one with another fingerprint; the missing script is recorded too.
        logIn(w, server);
        QCOMPARE(w.window->form().DBConn.connected(), true);
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        record(server, "create_tables.sql", FileMD5(folder.path("01_base/create_tables.sql")));
        record(server, "views.sql", "0123456789ABCDEF0123456789ABCDEF");
        record(server, "not_shipped.sql", "0123456789ABCDEF0123456789ABCDEF");
        logIn(w, server);
        QVERIFY(!w.window->form().Tracking.empty());

        struct Expected {
            QString set, script;
            QImage picture;
            QString tip;
        };
        const QString appliedAt = w.window->form().Tracking.at(1).appliedAt;
        QVERIFY(!appliedAt.isEmpty());
        const Expected loggedIn[] = {
            {"01_base", "create_tables.sql", appliedPicture().toImage(),
             "Aplicado em: " + appliedAt},
            {"01_base", "views.sql", changedPicture().toImage(),
             "Alterado desde a última aplicação"},
            {"02_fixes", "fix_names.sql", presentPicture().toImage(), "Novo"},
            {"02_fixes", "new_report.sql", presentPicture().toImage(), "Novo"},
            {"02_fixes", "not_shipped.sql", missingPicture().toImage(), "not_shipped.sql"},
            {"02_fixes", "seta→.sql", missingPicture().toImage(),
             "Não pode ser registrado: nome com caracteres que tQuillmark.patchfile "
             "(varchar(128)) não guarda exatamente"},
            {"02_fixes", "ansi.sql", missingPicture().toImage(),
             "Não pode ser decodificado: o byte 16 do arquivo não segue a codificação que a sua "
             "marca indica"},
            {"01_base", "", presentPicture().toImage(),
             "01_base\nAplicados: 1, alterados: 1, novos: 0"},
            {"02_fixes", "", missingPicture().toImage(),
             "02_fixes\nAplicados: 0, alterados: 0, novos: 2"},
        };
        for (const Expected& e : loggedIn) {
            const QModelIndex index = item(tree, e.set, e.script);
            QVERIFY2(index.isValid(), qPrintable(e.script));
            QVERIFY2(pictureOf(index) == e.picture, qPrintable(e.set + "/" + e.script));
            QCOMPARE(index.data(Qt::ToolTipRole).toString(), e.tip);
        }
        const QString summary =
            "Scripts a executar: 3 (novos: 2, alterados: 1); não registráveis: 1; não "
            "decodificáveis: 1";
        // The status bar has the counts, whole; the log the sentence.
        auto* panel = w.get<QLabel>("StatusPanel1");
        QCOMPARE(panel->text(), QString("Novos: 2, alterados: 1, não executáveis: 2"));
        QCOMPARE(panel->toolTip(), panel->text());
        QVERIFY(panel->fontMetrics().horizontalAdvance(panel->text()) + 2 * panel->indent() <=
                panel->contentsRect().width());
        QVERIFY(w.get<QPlainTextEdit>("Memo1")->toPlainText().endsWith(" -> " + summary));
        w.get<QTabWidget>("pControl")->setCurrentIndex(0);
        saveScreenshot(*w.window, "07-tracking-states");

        // Logged out, the tree is as it was before: present and missing pictures, names only.
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        for (const Expected& e : loggedIn) {
            const QModelIndex index = item(tree, e.set, e.script);
            const QString name = e.script.isEmpty() ? e.set : e.script;
            const bool missing = name == "not_shipped.sql" || name == "02_fixes";
            QVERIFY(pictureOf(index) == (missing ? missingPicture() : presentPicture()).toImage());
            QCOMPARE(index.data(Qt::ToolTipRole).toString(), name);
        }
    }

    // A script an earlier run left interrupted: its own mark and tooltip, its count in a status
    // panel that shows whole, the question before a run (cancelled: nothing runs), and the
    // context menu's action that marks it as applied.
    void interruptedScriptIsMarkedAskedAndResolved() {
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        folder.write("02_fixes.patch", "fix_names.sql\r\n");
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* tree = w.get<QTreeView>("tv");
        logIn(w, server);
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        const QString md5 = FileMD5(folder.path("01_base/views.sql"));
        runSql(server,
               "insert into tPatchJournal (patchfile, md5, workstation, account, logfile) "
               "values ('views.sql', '" +
                   md5 +
                   "', N'WS-01', N'joana', "
                   "N'C:\\Quillmark\\logs\\srv_20261216090000')");
        logIn(w, server);

        const QModelIndex views = item(tree, "01_base", "views.sql");
        QVERIFY(pictureOf(views) == interruptedPicture().toImage());
        QVERIFY(interruptedPicture().toImage() != changedPicture().toImage());
        const QString at = w.window->form().Tracking.at(2).interruption.at;
        QVERIFY(!at.isEmpty());
        QCOMPARE(views.data(Qt::ToolTipRole).toString(),
                 "Interrompido em: " + at +
                     "\nEstação: WS-01, conta: joana\nLog: C:\\Quillmark\\logs\\srv_20261216090000"
                     "\nPode estar aplicado em parte; confira antes de executar de novo.");
        QCOMPARE(item(tree, "01_base").data(Qt::ToolTipRole).toString(),
                 QString("01_base\nAplicados: 0, alterados: 0, novos: 1, interrompidos: 1"));
        auto* panel = w.get<QLabel>("StatusPanel1");
        QCOMPARE(panel->text(), QString("Novos: 2, alterados: 0, interrompidos: 1"));
        QVERIFY2(panel->fontMetrics().horizontalAdvance(panel->text()) + 2 * panel->indent() <=
                     panel->contentsRect().width(),
                 qPrintable(QString::number(panel->width())));
        QVERIFY(w.get<QLabel>("StatusPanel0")->geometry().right() < panel->geometry().left());
        QVERIFY(panel->geometry().right() < w.get<QLabel>("StatusPanel2")->geometry().left());
        QVERIFY(w.get<QPlainTextEdit>("Memo1")->toPlainText().contains(
            " -> Scripts interrompidos: 1 (podem estar aplicados em parte)"));
        w.get<QTabWidget>("pControl")->setCurrentIndex(0);
        saveScreenshot(*w.window, "13-interrupted-script");

        // The run asks before the confirmations; the real dialog is looked at, then cancelled,
        // and nothing more is asked.
        QString question;
        QTimer grabber;
        QObject::connect(&grabber, &QTimer::timeout, [&] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                grabber.stop();
                saveScreenshot(*dialog, "14-rerun-question");
                question = dialog->windowTitle();
                for (const QLabel* label : dialog->findChildren<QLabel*>()) {
                    question += u'\n' + label->text();
                }
                dialog->close();
            }
        });
        grabber.start(100);
        QTest::mouseClick(w.get<QPushButton>("btnPatch"), Qt::LeftButton);
        grabber.stop();
        QVERIFY2(question.startsWith("Atenção\n"), qPrintable(question));
        QVERIFY2(question.contains("existe script interrompido, pode ter sido aplicado em "
                                   "parte:\n\n01_base\\views.sql\n\nExecutar novamente ?"),
                 qPrintable(question));
        QCOMPARE(w.window->form().LastPatchOutcome, PatchOutcome::Interrupted);
        QVERIFY(w.get<QPlainTextEdit>("Memo1")->toPlainText().contains(
            " -> Patch cancelado: existe script interrompido."));
        QCOMPARE(w.get<QPushButton>("btnLogin")->text(), QString("Logout"));
        QVERIFY(runSql(server, "select patchfile from tQuillmark").isEmpty());

        // The context menu's action, offered for the interrupted script only.
        auto* action = w.window->findChild<QAction*>("actMarkApplied");
        QVERIFY(action != nullptr);
        QVERIFY(tree->actions().contains(action));
        QCOMPARE(tree->contextMenuPolicy(), Qt::ActionsContextMenu);
        tree->setCurrentIndex(item(tree, "01_base", "create_tables.sql"));
        QVERIFY(!action->isEnabled());
        tree->setCurrentIndex(views);
        QVERIFY(action->isEnabled());
        MessageDialog::setNextAnswer(mbYes);
        action->trigger();
        const QList<MessageDialog::Shown> shown = MessageDialog::takeShown();
        QVERIFY(!shown.isEmpty());
        QVERIFY(shown.last().text.startsWith("Marcar o script 01_base\\views.sql como aplicado ?"));
        QCOMPARE(runSql(server, "select md5 from tQuillmark where patchfile = 'views.sql'"),
                 QStringList{md5});
        QVERIFY(runSql(server, "select id from tPatchJournal where closed is null").isEmpty());
        QVERIFY(pictureOf(item(tree, "01_base", "views.sql")) == appliedPicture().toImage());
        QVERIFY(!action->isEnabled());
        QCOMPARE(panel->text(), QString("Novos: 2, alterados: 0"));
        QVERIFY(w.get<QPlainTextEdit>("Memo1")->toPlainText().contains(
            "Script marcado como aplicado por "));
    }

    // Marking as applied a script whose file changed since it was interrupted asks which content
    // to record: no leaves everything as it was, yes records the interrupted content, and the
    // changed file then shows as changed.
    void markAppliedAsksWhenTheFileIsNotWhatWasInterrupted() {
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* tree = w.get<QTreeView>("tv");
        logIn(w, server);
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        const QString ran = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
        runSql(server,
               "insert into tPatchJournal (patchset, patchfile, md5, workstation, account, "
               "logfile) values (N'01_base', 'views.sql', '" +
                   ran + "', N'WS-01', N'joana', N'C:\\Quillmark\\logs\\srv_20261216090000')");
        logIn(w, server);
        const QModelIndex views = item(tree, "01_base", "views.sql");
        QVERIFY(pictureOf(views) == interruptedPicture().toImage());
        auto* action = w.window->findChild<QAction*>("actMarkApplied");
        tree->setCurrentIndex(views);
        QVERIFY(action->isEnabled());

        QString question;
        QTimer grabber;
        QObject::connect(&grabber, &QTimer::timeout, [&] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                grabber.stop();
                saveScreenshot(*dialog, "15-mark-applied-changed-file");
                for (const QLabel* label : dialog->findChildren<QLabel*>()) {
                    question += label->text() + u'\n';
                }
                dialog->close();
            }
        });
        grabber.start(100);
        MessageDialog::setNextAnswer(mbYes);
        action->trigger();
        grabber.stop();
        const QString now = FileMD5(folder.path("01_base/views.sql"));
        QVERIFY2(question.contains("O script 01_base\\views.sql não é o que foi interrompido."),
                 qPrintable(question));
        QVERIFY2(question.contains("Arquivo: md5 " + now + "\nInterrompido: md5 " + ran),
                 qPrintable(question));
        QVERIFY2(question.contains("Marcar como aplicado o conteúdo interrompido ?"),
                 qPrintable(question));
        QVERIFY(
            runSql(server, "select md5 from tQuillmark where patchfile = 'views.sql'").isEmpty());
        QVERIFY(pictureOf(item(tree, "01_base", "views.sql")) == interruptedPicture().toImage());

        MessageDialog::setNextAnswer(mbYes);
        MessageDialog::setNextAnswer(mbYes);
        action->trigger();
        QCOMPARE(runSql(server, "select md5 from tQuillmark where patchfile = 'views.sql'"),
                 QStringList{ran});
        QVERIFY(runSql(server, "select id from tPatchJournal where closed is null").isEmpty());
        QVERIFY(pictureOf(item(tree, "01_base", "views.sql")) == changedPicture().toImage());
    }
};

QTEST_MAIN(TrackingWindowTest)
#include "tracking_window_test.moc"
