// Where the window takes its release from: its own folder, --dir, or for the installed program
// the folder chooser with the release folders opened last.
#include <QFileDialog>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <functional>

#include "TempFolder.h"
#include "WindowFixture.h"
#include "console/ReleaseFolder.h"
#include "console/window/ReleaseFolderDialog.h"

using namespace qm;
using test::TempFolder;

namespace {

// Runs `act` on the folder chooser as soon as it is open.
void whenChooserOpen(std::function<void(QFileDialog&)> act) {
    QTimer::singleShot(0, [act] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog != nullptr) {
            act(*dialog);
        }
        // A check that failed above left it open: closing it lets the test end.
        if (modal != nullptr && modal->isVisible()) {
            modal->close();
        }
        QVERIFY(dialog != nullptr);
    });
}

QString clean(const QString& path) {
    return QDir::cleanPath(path);
}

}  // namespace

class ReleaseFolderTest : public QObject {
    Q_OBJECT
private slots:
    void recentFoldersComeNewestFirstAndOnce() {
        TempFolder settings;
        RecentReleaseFolders recent(settings.path("q.ini"));
        QVERIFY(recent.list().isEmpty());
        for (int i = 0; i < RecentReleaseFolders::Kept + 2; ++i) {
            recent.remember(QStringLiteral("/srv/r%1").arg(i));
        }
        recent.remember(QStringLiteral("/srv/r5/"));
        recent.remember(QStringLiteral("/srv/r7/../r7"));
        const QStringList kept = RecentReleaseFolders(settings.path("q.ini")).list();
        QCOMPARE(kept.size(), RecentReleaseFolders::Kept);
        QCOMPARE(kept.mid(0, 4), (QStringList{"/srv/r7", "/srv/r5", "/srv/r9", "/srv/r8"}));
        QVERIFY(!kept.contains("/srv/r0") && !kept.contains("/srv/r1"));
    }

    // A copy of the program in a release folder works on that folder; --dir names another.
    void ownFolderOrDir() {
        TempFolder program, release, settings;
        program.write("quillmark", "");
        release.write("patch.ver", "7\r\n");
        RecentReleaseFolders recent(settings.path("q.ini"));
        const QString own = program.path("quillmark");
        QCOMPARE(windowProgramFile({}, own, recent), std::optional<QString>(own));
        QVERIFY(recent.list().isEmpty());
        QCOMPARE(windowProgramFile(release.path(), own, recent),
                 std::optional<QString>(release.path("quillmark")));
        QCOMPARE(recent.list(), QStringList{clean(release.path())});
        // A folder without a release opens (the window says what is missing) but is not kept.
        TempFolder empty;
        QCOMPARE(windowProgramFile(empty.path(), own, recent),
                 std::optional<QString>(empty.path("quillmark")));
        QCOMPARE(recent.list(), QStringList{clean(release.path())});
    }

    // The installed program asks: the chooser starts in the folder opened last and offers the
    // recent ones; the choice is remembered first.
    void installedProgramAsks() {
        TempFolder program, older, newer, chosen, settings;
        program.write("quillmark", "");
        program.write(kInstalledMarker, "");
        for (const TempFolder* release : {&older, &newer, &chosen}) {
            release->write("patch.ver", "7\r\n");
        }
        RecentReleaseFolders recent(settings.path("q.ini"));
        recent.remember(older.path());
        recent.remember(newer.path());
        QVERIFY(isInstalledProgram(program.path("quillmark")));

        whenChooserOpen([&](QFileDialog& dialog) {
            QCOMPARE(clean(dialog.directory().absolutePath()), clean(newer.path()));
            QVERIFY(dialog.sidebarUrls().contains(QUrl::fromLocalFile(clean(older.path()))));
            QVERIFY(dialog.sidebarUrls().contains(QUrl::fromLocalFile(clean(newer.path()))));
            QCOMPARE(dialog.history(), (QStringList{clean(newer.path()), clean(older.path())}));
            QVERIFY(dialog.testOption(QFileDialog::ShowDirsOnly));
            QCOMPARE(dialog.fileMode(), QFileDialog::Directory);
            test::saveScreenshot(dialog, "release-folder-chooser");
            // The operator goes into the release folder and presses Choose.
            dialog.setDirectory(chosen.path());
            static_cast<QDialog&>(dialog).accept();  // QFileDialog::accept, as its button does
        });
        const std::optional<QString> file =
            windowProgramFile({}, program.path("quillmark"), recent);
        QVERIFY(file.has_value());
        QCOMPARE(clean(QFileInfo(*file).absolutePath()), clean(chosen.path()));
        QCOMPARE(recent.list(),
                 (QStringList{clean(chosen.path()), clean(newer.path()), clean(older.path())}));

        whenChooserOpen([](QFileDialog& dialog) { dialog.reject(); });
        QCOMPARE(windowProgramFile({}, program.path("quillmark"), recent), std::nullopt);
        QCOMPARE(recent.list().size(), 3);
    }
};

QTEST_MAIN(ReleaseFolderTest)
#include "release_folder_test.moc"
