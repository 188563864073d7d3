#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "catalogue/FingerprintCache.h"
#include "common/Error.h"

namespace qm {
namespace {

using test::TempFolder;

// Gives the file a chosen modification time, as a copy tool that keeps times would.
void setModified(const QString& path, const QDateTime& when) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// Rewriting a file with the same size and restoring its time is the one change the cache cannot
// see, so it shows whether the cached value or a fresh digest came back.
TEST(FingerprintCache, ReusedWhileSizeAndTimeStayTheSame) {
    TempFolder dir;
    const QString path = dir.write(QStringLiteral("a.sql"), "select 1");
    const QDateTime stamp =
        QDateTime::fromString(QStringLiteral("2024-03-01T10:00:00"), Qt::ISODate);
    setModified(path, stamp);
    FingerprintCache cache;
    const QString first = cache.fingerprint(path);
    EXPECT_EQ(first, FileMD5(path));

    struct Step {
        const char* what;
        QByteArray bytes;
        QDateTime modified;
        bool fresh;  // a new digest is expected
    };
    const Step steps[] = {
        {"same size, same time", "select 2", stamp, false},
        {"same size, new time", "select 3", stamp.addSecs(60), true},
        {"new size, time restored", "select 40", stamp.addSecs(60), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const QString before = cache.fingerprint(path);
        dir.write(QStringLiteral("a.sql"), step.bytes);
        setModified(path, step.modified);
        const QString now = cache.fingerprint(path);
        if (step.fresh) {
            EXPECT_EQ(now, FileMD5(path));
        } else {
            EXPECT_EQ(now, before);
            EXPECT_NE(now, FileMD5(path));
        }
    }
}

TEST(FingerprintCache, EachPathHasItsOwnEntryAndAVanishedFileFailsAsFileMD5Does) {
    TempFolder dir;
    const QString a = dir.write(QStringLiteral("a.sql"), "select 1");
    const QString b = dir.write(QStringLiteral("b.sql"), "select 2");
    FingerprintCache cache;
    EXPECT_EQ(cache.fingerprint(a), FileMD5(a));
    EXPECT_EQ(cache.fingerprint(b), FileMD5(b));
    EXPECT_NE(cache.fingerprint(a), cache.fingerprint(b));

    ASSERT_TRUE(QFile::remove(a));
    try {
        cache.fingerprint(a);
        FAIL() << "a vanished file has no fingerprint";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EFOpenError"));
    }
    // Back with other bytes: no stale value from before it vanished.
    dir.write(QStringLiteral("a.sql"), "select 9");
    EXPECT_EQ(cache.fingerprint(a), FileMD5(a));
}

// The SHA-256 a plan binds is taken only when asked for, in the same read as the MD5 beside it,
// and kept with the entry while the file stays the same.
TEST(FingerprintCache, Sha256OnlyWhenAskedAndFromTheSameRead) {
    TempFolder dir;
    const QString path = dir.write(QStringLiteral("a.sql"), "select 1");
    FingerprintCache cache;
    EXPECT_TRUE(cache.of(path).sha256.isEmpty());
    const FileFingerprint bound = cache.withSha256(path);
    EXPECT_EQ(bound.md5, FileMD5(path));
    EXPECT_EQ(bound.sha256,
              QString::fromLatin1(
                  QCryptographicHash::hash("select 1", QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(cache.of(path).sha256, bound.sha256) << "kept with the entry";
    dir.write(QStringLiteral("a.sql"), "select 22");
    const FileFingerprint changed = cache.withSha256(path);
    EXPECT_EQ(changed.md5, FileMD5(path));
    EXPECT_EQ(changed.sha256,
              QString::fromLatin1(
                  QCryptographicHash::hash("select 22", QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(fileFingerprint(path, true).sha256, changed.sha256);
    EXPECT_TRUE(fileFingerprint(path).sha256.isEmpty());
}

}  // namespace
}  // namespace qm
