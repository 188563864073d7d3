#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "TdsTestServer.h"
#include "common/Error.h"
#include "platform/SystemLibraries.h"
#include "session/connection/Connection.h"
#include "session/library/DbLibrary.h"

namespace qm {
namespace {

// The system's folders as the loader searches them without LD_LIBRARY_PATH: the C library this
// test runs on is found there by full path; a name no system folder holds gives nothing.
TEST(SystemLibraryPaths, FindTheSystemsOwnCopyByFullPath) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
    const QString running = QFileInfo(QFile::decodeName(info.dli_fname)).canonicalFilePath();
    const QStringList found = platform::systemLibraryPaths(QStringLiteral("libc.so.6"));
    ASSERT_FALSE(found.isEmpty());
    EXPECT_TRUE(found.first().startsWith(u'/')) << found.first().toStdString();
    EXPECT_EQ(QFileInfo(found.first()).canonicalFilePath(), running);
    EXPECT_TRUE(platform::systemLibraryPaths(QStringLiteral("libquillmark-none.so.9")).isEmpty());
}

// The library loads once per process, so the failures come first and the successful load last,
// in one test.
TEST(DbLibraryLoad, FailuresNameTheTriedLocationsThenTheSystemSearchLoadsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notALibrary = dir.filePath("libsybdb.so.5");
    {
        QFile f(notALibrary);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is text, not a shared library\n");
    }
    const QString missing = dir.filePath("nowhere/libsybdb.so.5");
    // A loadable library without DB-Library in it: the C library this test runs on.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
    const QString otherLibrary = QFile::decodeName(info.dli_fname);

    const struct {
        QString location;
        bool systemSearch;
        QString expected;
    } cases[] = {
        {missing, false,
         "Exception: None of the dynamic libraries can be found or is not loadable: " + missing +
             " !\n\rPut libsybdb.so.5 beside the program, or install the FreeTDS client library "
             "(Debian package libsybdb5)."},
        {notALibrary, false,
         "Exception: Client-Library " + notALibrary +
             " found but could not be loaded. Check compile-target and library compatibility!"},
        {otherLibrary, false, "Exception: The client library has no entry point dbinit"},
    };
    DbLibrary::setSystemSearchEnabled(false);
    for (const auto& c : cases) {
        Connection conn;
        conn.LibraryLocation = c.location;
        conn.HostName = "127.0.0.1";
        conn.Security.encryption = Encryption::Optional;  // the server offers none
        try {
            conn.connect();
            ADD_FAILURE() << "connected with " << c.location.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.text(), c.expected);
        }
        EXPECT_FALSE(conn.connected());
        EXPECT_EQ(DbLibrary::loaded(), nullptr);
    }

    DbLibrary::setSystemSearchEnabled(true);
    test::TdsTestServer server;
    Connection conn;
    conn.LibraryLocation = missing;
    conn.HostName = server.host();
    conn.Security.encryption = Encryption::Optional;  // the server offers none
    conn.Port = server.port();
    conn.User = server.options().user;
    conn.Password = server.options().password;
    EXPECT_NO_THROW(conn.connect());
    EXPECT_TRUE(conn.connected());
    ASSERT_NE(DbLibrary::loaded(), nullptr);
    EXPECT_EQ(DbLibrary::loaded(), &DbLibrary::load(notALibrary)) << "loaded once per process";
}

}  // namespace
}  // namespace qm
