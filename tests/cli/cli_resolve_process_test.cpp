// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). resolve: an interrupted script settled by the
// operator.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"
#include "catalogue/FileMD5.h"

namespace qm {

namespace cli_process {

// A run that leaves A\s2.sql interrupted: a transaction it left open after a committed batch.
void CliProcessTest::interruptS2(const TdsTestServer& db) {
    addSet(QStringLiteral("A"),
           {{QStringLiteral("s1.sql"), "create table tR (n int null)\r\n"},
            {QStringLiteral("s2.sql"),
             "insert into tR (n) values (1)\r\nGO\r\nbegin tran\r\ninsert into tR (n) values "
             "(2)\r\n"}});
    const Result first = run(QStringList{QStringLiteral("patch")} + connection(db) +
                                 QStringList{QStringLiteral("--yes")},
                             password());
    ASSERT_EQ(first.exitCode, 1) << first.describe();
}

}  // namespace cli_process

namespace {

using namespace cli_process;

// resolve --applied: the record a run would write, the row closed with who did it, exit 0, and
// status then says applied. A script that is not interrupted, or not listed, resolves nothing
// (exit 2) and changes nothing.
TEST_F(CliProcessTest, ResolveAppliedMarksOnlyAnInterruptedScript) {
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    ASSERT_NO_FATAL_FAILURE(interruptS2(db));
    ASSERT_EQ(openJournalRows(state).size(), 1u);

    const QStringList resolveArgs = QStringList{QStringLiteral("resolve")} + connection(db);
    const Result wrong =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s1.sql")},
            password());
    EXPECT_EQ(wrong.exitCode, 2) << wrong.describe();
    EXPECT_TRUE(messages(wrong.outLines())
                    .contains(QStringLiteral("Nada a resolver: o script A\\s1.sql não está "
                                             "interrompido.")))
        << wrong.describe();
    const Result unknown =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s9.sql")},
            password());
    EXPECT_EQ(unknown.exitCode, 2) << unknown.describe();
    EXPECT_TRUE(unknown.err.contains("no such script in the catalogue: A\\s9.sql"));
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 1u);
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result resolved =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s2.sql")},
            password(), {}, {}, operatorAccount());
    EXPECT_EQ(resolved.exitCode, 0) << resolved.describe();
    const QString md5 = FileMD5(dir.path(QStringLiteral("A/s2.sql")));
    // Under wine the program sees the prefix's own COMPUTERNAME and USERNAME, not the test's.
    QString who = QStringLiteral("WS-TESTE\\ana");
    if (program().underWine()) {
        const QString mark = QStringLiteral("Script marcado como aplicado por ");
        const QStringList said = messages(resolved.outLines()).filter(mark);
        ASSERT_EQ(said.size(), 1) << resolved.describe();
        who = said[0].mid(mark.size()).section(QStringLiteral(": "), 0, 0);
        EXPECT_TRUE(who.contains(u'\\')) << who.toStdString();
    }
    EXPECT_TRUE(messages(resolved.outLines())
                    .contains(QStringLiteral("Script marcado como aplicado por ") + who +
                              QStringLiteral(": A\\s2.sql (md5 ") + md5 + u')'))
        << resolved.describe();
    EXPECT_FALSE(savedLogPath(resolved.outLines()).isEmpty());
    const std::vector<QJsonObject> records = stateRows(state, QStringLiteral("tQuillmark"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(records[1].value(QStringLiteral("md5")).toString(), md5);
    EXPECT_TRUE(openJournalRows(state).empty());
    EXPECT_EQ(columnOf(stateRows(state, QStringLiteral("tPatchJournal")), "resolvedby"),
              (QStringList{QString(), who}));
    EXPECT_EQ(stateRows(state, QStringLiteral("tR")).size(), 1u) << "nothing was run";

    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("applied\tA\ts2.sql\t")))
        << status.describe();
    const Result again =
        run(resolveArgs + QStringList{QStringLiteral("--applied"), QStringLiteral("A\\s2.sql")},
            password());
    EXPECT_EQ(again.exitCode, 2) << again.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 2u);
}

// resolve names the script as the server compares names, and records what was interrupted: a
// file changed since is refused with both fingerprints, --as-interrupted records the row's.
TEST_F(CliProcessTest, ResolveMatchesTheNameAsTheServerAndRefusesAChangedFile) {
    TdsTestServer db(keptState(dir));
    const QString state = db.options().stateFile;
    ASSERT_NO_FATAL_FAILURE(interruptS2(db));
    const QString ran = FileMD5(dir.path(QStringLiteral("A/s2.sql")));
    dir.write(QStringLiteral("A/s2.sql"), "insert into tR (n) values (9)\r\n");
    const QString now = FileMD5(dir.path(QStringLiteral("A/s2.sql")));

    const QStringList resolveArgs =
        QStringList{QStringLiteral("resolve")} + connection(db) +
        QStringList{QStringLiteral("--applied"), QStringLiteral("a\\S2.SQL")};
    const Result refused = run(resolveArgs, password());
    EXPECT_EQ(refused.exitCode, 2) << refused.describe();
    const QString said = messages(refused.outLines()).join(u'\n');
    EXPECT_TRUE(said.contains(now) && said.contains(ran) && said.contains("--as-interrupted"))
        << refused.describe();
    EXPECT_EQ(stateRows(state, QStringLiteral("tQuillmark")).size(), 1u);
    EXPECT_EQ(openJournalRows(state).size(), 1u);

    const Result resolved =
        run(resolveArgs + QStringList{QStringLiteral("--as-interrupted")}, password());
    EXPECT_EQ(resolved.exitCode, 0) << resolved.describe();
    const std::vector<QJsonObject> records = stateRows(state, QStringLiteral("tQuillmark"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].value(QStringLiteral("patchfile")).toString(), QStringLiteral("s2.sql"));
    EXPECT_EQ(records[1].value(QStringLiteral("md5")).toString(), ran);
    EXPECT_TRUE(openJournalRows(state).empty());
    const Result status = run(QStringList{QStringLiteral("status")} + connection(db), password());
    EXPECT_TRUE(status.outLines().value(1).startsWith(QStringLiteral("changed\tA\ts2.sql")))
        << status.describe();
}

}  // namespace
}  // namespace qm
