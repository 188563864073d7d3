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

// Read on a pool, the cache answers as one read per call would: digests, the decoding check, the
// open error of a file that is gone, and a fresh digest for a file changed after the pool read it.
TEST(FingerprintCache, ReadOnAPoolAnswersAsAReadOfEachFileWould) {
    TempFolder dir;
    QStringList paths;
    for (int i = 0; i < 40; ++i) {
        paths << dir.write(QStringLiteral("s%1.sql").arg(i),
                           QByteArray("select ") + QByteArray::number(i) +
                               QByteArray(static_cast<qsizetype>(i) * 70000, '-'));
    }
    // UTF-8 mark, then a byte that is not UTF-8.
    const QString bad = dir.write(QStringLiteral("bad.sql"), "\xEF\xBB\xBFselect '\xE9'");
    paths << bad << dir.path(QStringLiteral("gone.sql"));
    for (const unsigned threads : {1u, 4u, 0u}) {
        SCOPED_TRACE(threads);
        FingerprintCache cache;
        int waits = 0;
        cache.setWaiting([&](int done, int total) {
            EXPECT_LE(done, total);
            EXPECT_EQ(total, paths.size());
            ++waits;
        });
        cache.read(paths, threads);
        for (qsizetype i = 0; i + 2 < paths.size(); ++i) {
            const FileFingerprint file = cache.of(paths[i]);
            EXPECT_EQ(file.md5, FileMD5(paths[i]));
            EXPECT_FALSE(file.undecodableAt);
        }
        EXPECT_EQ(cache.of(bad).undecodableAt, fileFingerprint(bad).undecodableAt);
        EXPECT_TRUE(cache.of(bad).undecodableAt.has_value());
        EXPECT_THROW(cache.of(dir.path(QStringLiteral("gone.sql"))), Error);

        // Changed after the pool read it: read again.
        dir.write(QStringLiteral("s3.sql"), "select 33333");
        EXPECT_EQ(cache.of(paths[3]).md5, FileMD5(paths[3]));
        // A new read reuses what still holds and is given up cleanly half way.
        cache.read(paths, threads);
        cache.read(paths, threads);
        EXPECT_EQ(cache.of(paths[39]).md5, FileMD5(paths[39]));
        cache.clear();
        EXPECT_EQ(cache.of(paths[5]).md5, FileMD5(paths[5]));
    }
}

}  // namespace
}  // namespace qm
