#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <iterator>
#include <vector>

#include "CatalogueDump.h"
#include "SpecialFiles.h"
#include "TempFolder.h"
#include "catalogue/LoadCatalogue.h"
#include "common/Error.h"
#include "common/SqlText.h"

namespace qm {
namespace {

using test::dump;
using test::TempFolder;

class LoadCatalogueTest : public ::testing::Test {
protected:
    QStringList load() {
        LoadCatalogue(dir.path(), tv);
        return dump(tv);
    }

    TempFolder dir;
    CatalogueTree tv;
};

TEST_F(LoadCatalogueTest, EmptyFolderAddsNothing) {
    EXPECT_TRUE(load().isEmpty());
}

TEST_F(LoadCatalogueTest, FolderThatDoesNotExistAddsNothing) {
    LoadCatalogue(dir.path(QStringLiteral("nowhere/")), tv);
    EXPECT_EQ(tv.count(), 0);
}

TEST_F(LoadCatalogueTest, SetsSortedWithoutCaseThenWithCaseEachFollowedByItsScripts) {
    dir.write(QStringLiteral("b.patch"), "b1.sql\r\n");
    dir.write(QStringLiteral("a.patch"), "a1.sql\r\na2.sql\r\n");
    dir.write(QStringLiteral("A.patch"), "");
    dir.write(QStringLiteral("C.PATCH"), "c1.sql");
    dir.write(QStringLiteral("a/a1.sql"), "");
    dir.write(QStringLiteral("a/a2.sql"), "");
    dir.write(QStringLiteral("b/b1.sql"), "");
    dir.write(QStringLiteral("C/c1.sql"), "");
    EXPECT_EQ(load(), (QStringList{"S A", "S a", "  a1.sql", "  a2.sql", "S b", "  b1.sql", "S C",
                                   "  c1.sql"}));
    EXPECT_EQ(tv.node(1).parent, -1);
    EXPECT_EQ(tv.node(2).parent, 1);
    EXPECT_EQ(tv.node(7).parent, 6);
}

TEST_F(LoadCatalogueTest, OnlyNamesEndingInPatchAreListed) {
    dir.write(QStringLiteral("x.patch.bak"), "x");
    dir.write(QStringLiteral("x.patchy"), "x");
    dir.write(QStringLiteral("patch"), "x");
    dir.write(QStringLiteral("patch.ver"), "1");
    dir.write(QStringLiteral("y.Patch"), "");
    EXPECT_EQ(load(), (QStringList{"S y"}));
}

TEST_F(LoadCatalogueTest, SetNameEndsAtTheFirstDot) {
    dir.write(QStringLiteral("base.2.patch"), "x.sql\n");
    dir.write(QStringLiteral("base/x.sql"), "");
    dir.write(QStringLiteral("base.2/x.sql"), "");
    EXPECT_EQ(load(), (QStringList{"S base", "  x.sql"}));
}

TEST_F(LoadCatalogueTest, PatchAloneAndHiddenNamesGiveAnEmptySetName) {
    dir.write(QStringLiteral(".patch"), "top.sql\nnone.sql\n");
    dir.write(QStringLiteral("top.sql"), "");
    EXPECT_EQ(load(), (QStringList{"S  !", "  top.sql", "  none.sql !"}));
    EXPECT_EQ(tv.scriptPath(dir.path(), 1), dir.path() + QStringLiteral("/top.sql"));
}

TEST_F(LoadCatalogueTest, BlankLinesSkippedAndBlanksAroundNamesKept) {
    dir.write(QStringLiteral("s.patch"),
              "\r\n   \r\n\t\r\n\x01\x1F \r\n  x.sql \r\ny.sql \r\n\xC2\xA0\r\n");
    dir.write(QStringLiteral("s/  x.sql "), "");
    dir.write(QStringLiteral("s/y.sql"), "");
    // U+00A0 is above 32, so it is a name (of a file that is not there).
    EXPECT_EQ(load(),
              (QStringList{"S s !", "    x.sql ", "  y.sql  !", QStringLiteral("  \u00A0 !")}));
}

TEST_F(LoadCatalogueTest, LineEndsAndMarksGiveTheSameScripts) {
    for (const char* name : {"a.sql", "b.sql", "c.sql"}) {
        dir.write(QStringLiteral("s/") + name, "");
    }
    dir.write(QStringLiteral("s.1.patch"),
              "\xEF\xBB\xBF"
              "a.sql\r\nb.sql\rc.sql\n");
    dir.write(QStringLiteral("s.2.patch"), QByteArray("\xFF\xFE"
                                                      "a\0.\0s\0q\0l\0\r\0\n\0",
                                                      16));
    EXPECT_EQ(load(), (QStringList{"S s", "  a.sql", "  b.sql", "  c.sql", "S s", "  a.sql"}));
}

TEST_F(LoadCatalogueTest, MissingScriptMarksItsSetOnly) {
    dir.write(QStringLiteral("a.patch"), "1.sql\n2.sql\n3.sql\n");
    dir.write(QStringLiteral("a/1.sql"), "");
    dir.write(QStringLiteral("a/3.sql"), "");
    dir.write(QStringLiteral("b.patch"), "");
    dir.write(QStringLiteral("c.patch"), "gone.sql\n");
    EXPECT_EQ(load(), (QStringList{"S a !", "  1.sql", "  2.sql !", "  3.sql", "S b", "S c !",
                                   "  gone.sql !"}));
}

TEST_F(LoadCatalogueTest, FolderOrDanglingLinkIsMissingLinkToFileIsPresent) {
    dir.write(QStringLiteral("s.patch"), "dir\nlink\ndangling\n");
    dir.mkdir(QStringLiteral("s/dir"));
    const QString target = dir.write(QStringLiteral("target.sql"), "");
    ASSERT_TRUE(QFile::link(target, dir.path(QStringLiteral("s/link"))));
    ASSERT_TRUE(
        QFile::link(dir.path(QStringLiteral("none")), dir.path(QStringLiteral("s/dangling"))));
    EXPECT_EQ(load(), (QStringList{"S s !", "  dir !", "  link", "  dangling !"}));
}

// The program folder is a release archive's: a name or a link in it that leads elsewhere on the
// machine is never read, and says where it leads; within the folder both are fine.
TEST(LoadCatalogueBounds, NamesAndLinksLeadingOutOfTheProgramFolderAreMissing) {
    const TempFolder outside;
    const QString secret = outside.write(QStringLiteral("etc/x"), "secret");
    const TempFolder dir;
    dir.mkdir(QStringLiteral("app"));
    const QString app = dir.path(QStringLiteral("app/"));
    const QString depth = QStringLiteral("..\\..\\..\\..\\..\\..\\..\\..\\..\\..");
    struct Case {
        const char* name;
        QString line;
        bool leaves;
    };
    const Case cases[] = {
        {"dot-dot to another folder", depth + QString(secret).replace(u'/', u'\\'), true},
        {"dot-dot to the folder next to it", QStringLiteral("..\\..\\beside.sql"), true},
        {"link to a file outside", QStringLiteral("out-link.sql"), true},
        {"link to a folder outside, then a file in it", QStringLiteral("out-dir\\x"), true},
        {"dot-dot that stays inside", QStringLiteral("sub\\..\\in.sql"), false},
        {"link to a file inside", QStringLiteral("in-link.sql"), false},
    };
    dir.write(QStringLiteral("beside.sql"), "beside");
    dir.write(QStringLiteral("app/s/in.sql"), "in");
    dir.mkdir(QStringLiteral("app/s/sub"));
    ASSERT_TRUE(QFile::link(secret, app + QStringLiteral("s/out-link.sql")));
    ASSERT_TRUE(
        QFile::link(outside.path(QStringLiteral("etc")), app + QStringLiteral("s/out-dir")));
    ASSERT_TRUE(
        QFile::link(app + QStringLiteral("s/in.sql"), app + QStringLiteral("s/in-link.sql")));
    QByteArray list;
    for (const Case& c : cases) {
        list += c.line.toUtf8() + "\r\n";
    }
    dir.write(QStringLiteral("app/s.patch"), list);
    CatalogueTree tv;
    LoadCatalogue(app, tv);
    ASSERT_EQ(tv.count(), 1 + static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CatalogueNode& node = tv.node(static_cast<int>(i) + 1);
        EXPECT_EQ(node.state == nsMissing, cases[i].leaves);
        EXPECT_EQ(node.reason.startsWith(QStringLiteral("leva para fora da pasta do programa")),
                  cases[i].leaves)
            << node.reason.toStdString();
    }
    EXPECT_TRUE(tv.node(1).reason.endsWith(QFileInfo(secret).canonicalFilePath()))
        << "the reason says where the name leads";
}

TEST_F(LoadCatalogueTest, SameSetTwiceAndRepeatedLines) {
    dir.write(QStringLiteral("s.a.patch"), "x\nx\n");
    dir.write(QStringLiteral("s.b.patch"), "x\n");
    dir.write(QStringLiteral("s/x"), "");
    EXPECT_EQ(load(), (QStringList{"S s", "  x", "  x", "S s", "  x"}));
}

TEST_F(LoadCatalogueTest, AppendsToWhatTheTreeHolds) {
    tv.addSet(QStringLiteral("earlier"));
    dir.write(QStringLiteral("s.patch"), "");
    EXPECT_EQ(load(), (QStringList{"S earlier", "S s"}));
}

TEST_F(LoadCatalogueTest, FolderNamedLikeAListFileStopsTheLoad) {
    dir.write(QStringLiteral("a.patch"), "x\n");
    dir.write(QStringLiteral("a/x"), "");
    dir.mkdir(QStringLiteral("old.patch"));
    dir.write(QStringLiteral("z.patch"), "y\n");
    try {
        LoadCatalogue(dir.path(), tv);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), QStringLiteral("EFOpenError"));
        EXPECT_EQ(e.message(), QStringLiteral("Unable to open file \"%1\": Is a directory")
                                   .arg(dir.path(QStringLiteral("old.patch"))));
    }
    EXPECT_EQ(dump(tv), (QStringList{"S a", "  x"}));
}

// Hostile list files end in a defined catalogue: every line is a name, never a crash. A name
// holding a NUL is no file's: it is not looked up, and left to the tracking view.
TEST_F(LoadCatalogueTest, GarbageListFilesGiveMissingScripts) {
    QByteArray garbage;
    for (int i = 0; i < 4096; ++i) {
        garbage.append(static_cast<char>((i * 7919) % 256));
    }
    dir.write(QStringLiteral("g.patch"), garbage);
    dir.write(QStringLiteral("h.patch"), QByteArray("\xC3(\xFF\xFE\n", 5));
    dir.write(QStringLiteral("i.patch"), QByteArray("\xFF\xFE"
                                                    "a\0b",
                                                    5));
    dir.write(QStringLiteral("j.patch"), QByteArray(10 * 1024 * 1024, 'x') + "\n");
    LoadCatalogue(dir.path(), tv);
    ASSERT_GT(tv.count(), 5);
    std::vector<bool> anyMissing(tv.count(), false);
    for (int i = tv.count() - 1; i >= 0; --i) {
        const CatalogueNode& node = tv.node(i);
        if (tv.isSet(i)) {
            EXPECT_EQ(node.state, anyMissing[i] ? nsMissing : nsPresent) << i;
        } else {
            EXPECT_EQ(node.state, firstUnsendable(node.text) ? nsPresent : nsMissing) << i;
            anyMissing[node.parent] = anyMissing[node.parent] || node.state == nsMissing;
        }
        EXPECT_FALSE(tv.node(i).text.contains(u'\r') || tv.node(i).text.contains(u'\n')) << i;
    }
    EXPECT_EQ(tv.node(tv.count() - 1).text.size(), 10 * 1024 * 1024);
}

// The name is not cut at the NUL to the file "a": it is never looked up at all.
TEST_F(LoadCatalogueTest, NameWithNulIsNotLookedUpEvenWhenItsStartExists) {
    dir.write(QStringLiteral("s.patch"), QByteArray("a\0b\n", 4));
    dir.write(QStringLiteral("s/a"), "");
    EXPECT_EQ(load(),
              (QStringList{"S s", QStringLiteral("  ") + QStringView(u"a\0b", 3).toString()}));
}

// A release folder made on Windows: an ANSI list, "\" between folders, letters in another case.
TEST_F(LoadCatalogueTest, ListsMadeOnWindowsFindTheirScripts) {
    dir.write(QStringLiteral("01_base.patch"),
              "006 manuten\xE7\xE3o.sql\r\n"
              "sub\\002 nested.sql\r\n"
              "Script.SQL\r\n"
              "twice.sql\r\n");
    dir.write(QStringLiteral("01_Base/006 manutenção.sql"), "");
    dir.write(QStringLiteral("01_Base/Sub/002 nested.sql"), "");
    dir.write(QStringLiteral("01_Base/script.sql"), "");
    dir.write(QStringLiteral("01_Base/Twice.sql"), "");
    dir.write(QStringLiteral("01_Base/TWICE.sql"), "");
    // The node keeps the line as written; only a name that two entries match is missing.
    EXPECT_EQ(load(), (QStringList{"S 01_base !", QStringLiteral("  006 manutenção.sql"),
                                   "  sub\\002 nested.sql", "  Script.SQL", "  twice.sql !"}));
    EXPECT_EQ(tv.scriptPath(dir.path(), 2), dir.path(QStringLiteral("01_base/sub/002 nested.sql")));
}

// Names on disk from a Windows archive, not UTF-8: found by their bytes, never a stop.
TEST_F(LoadCatalogueTest, NamesOnDiskThatAreNotUtf8) {
    dir.writeRaw("manuten\xE7\xE3o.patch", "a\xC3\xA7\xC3\xA3o.sql\n");
    dir.writeRaw("manuten\xE7\xE3o/a\xE7\xE3o.sql", "");
    dir.writeRaw("z\xFF.patch", "a\xE7\xE3o.sql\nx.sql\n");
    dir.writeRaw("z\xFF/A\xC7\xC3O.sql", "");
    EXPECT_EQ(load(),
              (QStringList{QStringLiteral("S manutenção"), QStringLiteral("  ação.sql"),
                           QStringLiteral("S zÿ !"), QStringLiteral("  ação.sql"), "  x.sql !"}));
}

TEST_F(LoadCatalogueTest, FifoSocketOrDeviceScriptIsMissingAndAsListFileStopsTheLoad) {
    dir.write(QStringLiteral("a.patch"), "fifo.sql\nsocket.sql\nzero.sql\nfile.sql\n");
    dir.mkdir(QStringLiteral("a"));
    test::makeFifo(dir.path(QStringLiteral("a/fifo.sql")));
    test::makeSocket(dir.path(QStringLiteral("a/socket.sql")));
    test::makeLink(QStringLiteral("/dev/zero"), dir.path(QStringLiteral("a/zero.sql")));
    dir.write(QStringLiteral("a/file.sql"), "");
    const QString fifoList = dir.path(QStringLiteral("b.patch"));
    test::makeFifo(fifoList);
    dir.write(QStringLiteral("c.patch"), "");
    const bool inTime = test::finishesWithin(
        std::chrono::seconds(5),
        [&] {
            try {
                LoadCatalogue(dir.path(), tv);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(
                    e.text(),
                    QStringLiteral("EFOpenError: Unable to open file \"%1\": Not a regular file")
                        .arg(fifoList));
            }
        },
        {fifoList, dir.path(QStringLiteral("a/fifo.sql"))});
    EXPECT_TRUE(inTime);
    EXPECT_EQ(dump(tv), (QStringList{"S a !", "  fifo.sql !", "  socket.sql !", "  zero.sql !",
                                     "  file.sql"}));
}

TEST_F(LoadCatalogueTest, UnreadableListFileStopsTheLoad) {
    dir.write(QStringLiteral("a.patch"), "");
    const QString path = dir.write(QStringLiteral("b.patch"), "x\n");
    QFile::setPermissions(path, QFileDevice::Permissions());
    if (QFile(path).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "running with rights that ignore file permissions";
    }
    EXPECT_THROW(LoadCatalogue(dir.path(), tv), Error);
    EXPECT_EQ(dump(tv), (QStringList{"S a"}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The demo program folder shipped with the sources must load whole.
TEST(DemoFolder, LoadsWithoutMissingScripts) {
    const QString appDir = QStringLiteral(QUILLMARK_SOURCE_DIR "/examples/demo/");
    CatalogueTree tv;
    LoadCatalogue(appDir, tv);
    EXPECT_EQ(test::dump(tv),
              (QStringList{"S 01_base", "  001_create_tables.sql", "  002_alter_and_view.sql",
                           "  003_seed_data.sql", "S 02_reports", "  001_report_procedure.sql",
                           "  002_failing_batch.sql", "  003_cleanup.sql"}));
}

}  // namespace
}  // namespace qm
