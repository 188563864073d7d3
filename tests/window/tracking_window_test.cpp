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
#include "WindowFixture.h"
#include "catalogue/FileMD5.h"
#include "console/TForm1.h"
#include "console/window/Pictures.h"
#include "session/Connection.h"
#include "session/Query.h"
#include "session/TrackingStore.h"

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
                     .arg(TrackingStore::textLiteral(name), TrackingStore::textLiteral(md5)));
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

}  // namespace

class TrackingWindowTest : public QObject {
    Q_OBJECT
private slots:
    void treeShowsWhatTheTrackingTableSays() {
        TdsTestServer server;
        TempFolder folder;
        writeDemoProgramFolder(folder);
        folder.write("02_fixes.patch",
                     "fix_names.sql\r\nnew_report.sql\r\nnot_shipped.sql\r\nseta→.sql\r\n");
        folder.write("02_fixes/new_report.sql", "SELECT 2\r\n");
        folder.write("02_fixes/seta→.sql", "SELECT 3\r\n");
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
            "Scripts a executar: 3 (novos: 2, alterados: 1); não registráveis: 1";
        QCOMPARE(w.get<QLabel>("StatusPanel1")->text(), summary);
        QCOMPARE(w.get<QLabel>("StatusPanel1")->toolTip(), summary);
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
};

QTEST_MAIN(TrackingWindowTest)
#include "tracking_window_test.moc"
