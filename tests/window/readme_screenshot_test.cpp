// The README's picture of the window, made from the program itself on every test run: the demo
// release after a login to an encrypted server, some scripts recorded already (grey ticks), the
// others to run (green ticks), a script's SQL in the viewer. `cmake --build build --target
// docs-screenshot` copies it to docs/screenshot.png.
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include "TdsTestServer.h"
#include "TestSession.h"
#include "WindowFixture.h"
#include "catalogue/FileMD5.h"
#include "console/TForm1.h"
#include "console/window/Pictures.h"
#include "session/connection/Query.h"
#include "session/tracking/TrackingSql.h"
#include "session/tracking/TrackingStore.h"

using namespace qm;
using namespace qm::test;

namespace {

void copyDemoRelease(const TempFolder& folder) {
    const QDir demo(QStringLiteral(QUILLMARK_SOURCE_DIR "/examples/demo"));
    QDirIterator files(demo.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString target = folder.path(demo.relativeFilePath(file));
        QDir().mkpath(QFileInfo(target).path());
        QVERIFY(QFile::copy(file, target));
    }
}

void logIn(WindowUnderTest& w, const TdsTestServer& server) {
    w.get<QLineEdit>("edtInstancia")->setText(server.host());
    w.get<QLineEdit>("edtPorta")->setText(QString::number(server.port()));
    w.get<QComboBox>("cbAuth")->setCurrentIndex(0);
    w.get<QComboBox>("cbEncrypt")->setCurrentIndex(0);
    // As the demo's instructions say: the server's authority chosen with "Autoridade (CA)...".
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        dialog->selectFile(server.caFile());
        static_cast<QDialog*>(dialog)->accept();
    });
    QTest::mouseClick(w.get<QPushButton>("btnCaFile"), Qt::LeftButton);
    QVERIFY(!w.get<QCheckBox>("chkTrustCert")->isChecked());
    w.get<QLineEdit>("edtUsername")->setText(server.options().user);
    w.get<QLineEdit>("edtPassword")->setText(server.options().password);
    QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
}

QImage pictureOf(const QModelIndex& index) {
    return index.data(Qt::DecorationRole).value<QIcon>().pixmap(16, 16).toImage();
}

}  // namespace

class ReadmeScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void catalogueAfterALogin() {
        TdsTestServer::Options options;
        options.encryption = TdsTestServer::Encryption::Required;
        TdsTestServer server(options);
        TempFolder folder;
        copyDemoRelease(folder);
        WindowUnderTest w(folder);
        w.window->showCentred();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));

        // The first set was applied by an earlier run.
        const QStringList applied{"001_create_tables.sql", "002_alter_and_view.sql",
                                  "003_seed_data.sql"};
        logIn(w, server);  // makes the tracking tables
        QCOMPARE(w.window->loginFlag(), 1);
        QTest::mouseClick(w.get<QPushButton>("btnLogin"), Qt::LeftButton);
        {
            Connection conn;
            connectTo(conn, server);
            Query query(conn);
            for (const QString& name : applied) {
                query.addSQL(
                    QStringLiteral("insert into tQuillmark (patchfile, md5) values (%1, %2)")
                        .arg(textLiteral(name),
                             textLiteral(FileMD5(folder.path("01_base/" + name)))));
            }
            query.ExecSQL();
        }
        logIn(w, server);
        QCOMPARE(w.window->loginFlag(), 1);

        auto* tree = w.get<QTreeView>("tv");
        QAbstractItemModel* model = tree->model();
        QCOMPARE(model->rowCount(), 2);
        int grey = 0;
        int green = 0;
        for (int set = 0; set < model->rowCount(); ++set) {
            const QModelIndex s = model->index(set, 0);
            for (int row = 0; row < model->rowCount(s); ++row) {
                const QImage shown = pictureOf(model->index(row, 0, s));
                grey += shown == appliedPicture().toImage() ? 1 : 0;
                green += shown == presentPicture().toImage() ? 1 : 0;
            }
        }
        QCOMPARE(grey, 3);
        QCOMPARE(green, 3);

        w.get<QTabWidget>("pControl")->setCurrentIndex(0);
        const QModelIndex script = model->index(0, 0, model->index(1, 0));
        tree->setCurrentIndex(script);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(script).center());
        QVERIFY(w.window->form().Memo2.lines().size() > 1);
        saveScreenshot(*w.window, "readme-window");
    }
};

QTEST_MAIN(ReadmeScreenshotTest)
#include "readme_screenshot_test.moc"
