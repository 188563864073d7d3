// The program laid out as the Debian package installs it, in a folder of its own with the
// marker beside it and a link to it on the PATH, run as a child process against the local TDS
// test server: the release comes from --dir or the current folder, never from beside the program,
// and the client library from beside the real program file, not from the link's folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "TdsTestServer.h"
#include "TempFolder.h"
#include "console/ReleaseFolder.h"

namespace qm {
namespace {

using test::TdsTestServer;
using test::TempFolder;

struct Outcome {
    int exitCode = -1;
    QString out;
    QString err;
    std::string describe() const {
        return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(exitCode)
            .arg(out, err)
            .toStdString();
    }
};

class InstalledProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString real = root.path(QStringLiteral("lib/quillmark/quillmark"));
        QDir().mkpath(QFileInfo(real).absolutePath());
        ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_EXECUTABLE), real));
        root.write(QStringLiteral("lib/quillmark/") + QLatin1String(kInstalledMarker), "");
        QDir().mkpath(root.path(QStringLiteral("bin")));
        ASSERT_TRUE(QFile::link(QStringLiteral("../lib/quillmark/quillmark"), linked()));
        release.write(QStringLiteral("patch.ver"), "012022\r\n");
        release.writeSet(QStringLiteral("01_base"),
                         {{QStringLiteral("001.sql"), "print 'one'\r\n"},
                          {QStringLiteral("002.sql"), "print 'two'\r\n"}});
    }

    QString linked() const { return root.path(QStringLiteral("bin/quillmark")); }

    QStringList status(const QStringList& extra = {}) const {
        return QStringList{QStringLiteral("status"),
                           QStringLiteral("--server"),
                           server.host(),
                           QStringLiteral("--port"),
                           QString::number(server.port()),
                           QStringLiteral("--user"),
                           server.options().user,
                           QStringLiteral("--encrypt"),
                           QStringLiteral("optional")} +
               extra;
    }

    Outcome run(const QString& program, const QStringList& args, const QString& cwd,
                const QProcessEnvironment& extra = {}) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("QUILLMARK_PASSWORD"), server.options().password);
        env.insert(extra);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(cwd);
        process.start(program, args);
        process.closeWriteChannel();
        Outcome result;
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "quillmark did not end within two minutes";
        }
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    TdsTestServer server;
    TempFolder root;
    TempFolder release;
    TempFolder elsewhere;
};

TEST_F(InstalledProgramTest, VersionAnswersWithOrWithoutARelease) {
    const Outcome alone = run(linked(), {QStringLiteral("--version")}, elsewhere.path());
    EXPECT_EQ(alone.exitCode, 0) << alone.describe();
    EXPECT_EQ(alone.out, QStringLiteral("Quillmark 3.1\n")) << alone.describe();
    EXPECT_EQ(alone.err, QString()) << alone.describe();
    for (const auto& [args, cwd] :
         {std::pair{QStringList{QStringLiteral("--version")}, release.path()},
          std::pair{
              QStringList{QStringLiteral("--version"), QStringLiteral("--dir"), release.path()},
              elsewhere.path()}}) {
        const Outcome shown = run(linked(), args, cwd);
        EXPECT_EQ(shown.exitCode, 0) << shown.describe();
        EXPECT_TRUE(shown.out.startsWith(QStringLiteral("Quillmark 3.1\n"))) << shown.describe();
        EXPECT_TRUE(shown.out.contains(QStringLiteral("012022"))) << shown.describe();
    }
}

TEST_F(InstalledProgramTest, ReleaseIsTheCurrentFolderOrDirNeverTheProgramsOwn) {
    // Scripts beside the installed program are never read.
    root.write(QStringLiteral("lib/quillmark/patch.ver"), "9\r\n");
    root.writeSet(QStringLiteral("lib/quillmark/99_planted"),
                  {{QStringLiteral("x.sql"), "print 'planted'\r\n"}});
    const QString expected = QStringLiteral("new\t01_base\t001.sql\nnew\t01_base\t002.sql\n");
    for (const auto& [extra, cwd] :
         {std::pair{QStringList{}, release.path()},
          std::pair{QStringList{QStringLiteral("--dir"), release.path()}, elsewhere.path()}}) {
        const Outcome shown = run(linked(), status(extra), cwd);
        EXPECT_EQ(shown.exitCode, 0) << shown.describe();
        EXPECT_TRUE(shown.out.startsWith(expected)) << shown.describe();
        EXPECT_FALSE(shown.out.contains(QStringLiteral("planted"))) << shown.describe();
    }
    // A folder holding no release is refused by its own patch.ver's name.
    const Outcome refused = run(linked(), status(), elsewhere.path());
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    EXPECT_TRUE((refused.out + refused.err).contains(elsewhere.path(QStringLiteral("patch.ver"))))
        << refused.describe();
}

// A copy of the program placed in a release folder, without the marker, works on that folder
// from wherever it is started, as before.
TEST_F(InstalledProgramTest, CopyInAReleaseFolderWorksOnItsOwnFolder) {
    const QString copy = release.path(QStringLiteral("quillmark"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_EXECUTABLE), copy));
    const Outcome shown = run(copy, status(), elsewhere.path());
    EXPECT_EQ(shown.exitCode, 0) << shown.describe();
    EXPECT_TRUE(shown.out.startsWith(QStringLiteral("new\t01_base\t001.sql\n")))
        << shown.describe();
    const Outcome version = run(copy, {QStringLiteral("--version")}, elsewhere.path());
    EXPECT_TRUE(version.out.contains(QStringLiteral("012022"))) << version.describe();
}

// "Beside the program" is the real program file's folder: a library in the link's folder is
// never loaded, the one in the real folder is.
TEST_F(InstalledProgramTest, ClientLibraryComesFromTheRealProgramsFolder) {
    TempFolder scratch;
    const QString marker = scratch.path(QStringLiteral("loaded"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("QUILLMARK_PLANT_MARKER"), marker);
    const QString library = QStringLiteral("libsybdb.so.5");
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_PLANTED_LIBRARY),
                            root.path(QStringLiteral("bin/")) + library));
    const Outcome fromLink = run(linked(), status(), release.path(), env);
    EXPECT_EQ(fromLink.exitCode, 0) << fromLink.describe();
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the library in the link's folder was loaded";

    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_PLANTED_LIBRARY),
                            root.path(QStringLiteral("lib/quillmark/")) + library));
    const Outcome fromReal = run(linked(), status(), release.path(), env);
    EXPECT_NE(fromReal.exitCode, 0) << fromReal.describe();
    EXPECT_TRUE(QFileInfo::exists(marker)) << "the library beside the real program was not loaded";
}

}  // namespace
}  // namespace qm
