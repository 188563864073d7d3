// quillmark plan and patch --plan as a reviewer and an operator run them: the program
// as a child process against the local TDS test server, whose record shows what was sent.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <memory>
#include <optional>
#include <vector>

#include "PlanProcessFixture.h"
#include "QtPrinters.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"

namespace qm {
namespace {

using namespace plan_process;

// Whether a batch writes anything: the program's own writes and every script batch of the tests.
bool writes(const QString& batch) {
    static const QRegularExpression write(
        QStringLiteral("\\b(insert|update|delete|sp_getapplock|sp_releaseapplock|create table "
                       "t[A-Z])\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return write.match(batch).hasMatch();
}

QStringList strings(const QJsonValue& array) {
    QStringList out;
    for (const QJsonValue v : array.toArray()) {
        out << v.toString();
    }
    return out;
}

// What the plan document says a run sends after its pending read, in order, with the run's
// log file put where the plan marks it.
QStringList plannedBatches(const QJsonObject& plan, const QString& logFile) {
    const QString mark = plan.value(QStringLiteral("runLogFileMark")).toString();
    QStringList out{plan.value(QStringLiteral("firstJournalRow")).toString()};
    for (const QJsonValue s : plan.value(QStringLiteral("scripts")).toArray()) {
        if (s[QStringLiteral("action")].toString() == QStringLiteral("skip")) {
            continue;
        }
        if (s.toObject().contains(QStringLiteral("start"))) {
            out << s[QStringLiteral("start")].toString();
        }
        out << strings(s[QStringLiteral("batches")]) << s[QStringLiteral("after")].toString();
    }
    out << strings(plan.value(QStringLiteral("release")));
    for (QString& batch : out) {
        batch.replace(mark, logFile);
    }
    return out;
}

QJsonObject scriptOf(const QJsonObject& plan, const QString& set, const QString& name) {
    for (const QJsonValue s : plan.value(QStringLiteral("scripts")).toArray()) {
        if (s[QStringLiteral("set")].toString() == set &&
            s[QStringLiteral("name")].toString() == name) {
            return s.toObject();
        }
    }
    return {};
}

// A release as operators make them, after a first run: numbering restarts in every set, one
// script failed a batch, one left a transaction open and stays interrupted; since then one
// recorded script was edited and a set with two equal new scripts of one name was added.
void writeShapedRelease(Release& r) {
    r.dir.writeSet(QStringLiteral("01_base"),
                   {{QStringLiteral("001.sql"), "create table tA (n int null)\r\nGO\r\n"},
                    {QStringLiteral("002.sql"),
                     "insert into tA (n) values (1)\r\ngo\r\ninsert into tNowhere (n) values "
                     "(2)\r\nGO\r\ninsert into tA (n) values (3)\r\n"},
                    {QStringLiteral("003.sql"),
                     "insert into tA (n) values (4)\r\nGO\r\nbegin tran\r\ninsert into tA (n) "
                     "values (5)\r\n"}});
    r.dir.writeSet(QStringLiteral("02_reports"),
                   {{QStringLiteral("001.sql"), "create table tB (s varchar(20) null)\r\n"}});
    const Result first = r.run(QStringLiteral("patch"), {QStringLiteral("--yes")});
    ASSERT_EQ(first.exitCode, 1) << first.describe();  // the failing batch and the open transaction
    // The interrupted script fixed, a recorded one edited (LF line ends, an accent, GO with a
    // count and a comment), and a new set whose two scripts share a name and a text.
    r.dir.write(QStringLiteral("01_base/003.sql"),
                "insert into tA (n) values (4)\r\nGO\r\ninsert into tA (n) values (5)\r\n");
    r.dir.write(QStringLiteral("02_reports/001.sql"),
                "create table tB (s varchar(20) null)\nGO 1 -- once\ninsert into tB (s) values "
                "('relat\xc3\xb3rio')\n/* GO */ insert into tB (s) values ('GO')");
    r.dir.writeSet(QStringLiteral("03_fix"),
                   {{QStringLiteral("010.sql"), "insert into tA (n) values (10)\r\n"},
                    {QStringLiteral("010.sql "), "insert into tA (n) values (10)\r\n"}});
    // The other text shapes: a backslash before a line end (which the server would take for a
    // line joiner), GO at the very end without a line end, UTF-16 with a mark, "ANSI" text with
    // lone CRs, and a script that leaves the session in another database with NOCOUNT on.
    QByteArray utf16("\xff\xfe");
    for (const QChar ch :
         QStringLiteral("insert into tA (n) values (20)\r\nGO\r\nselect N'a\u00e7\u00e3o'\r\n")) {
        utf16 += char(ch.unicode() & 0xff);
        utf16 += char(ch.unicode() >> 8);
    }
    r.dir.writeSet(
        QStringLiteral("04_shapes"),
        {{QStringLiteral("001 joiner.sql"), "PRINT 'x\\\r\ny'\r\nGO\r\nselect 'a\\' as s\nGO"},
         {QStringLiteral("002_utf16.sql"), utf16},
         {QStringLiteral("003_ansi.sql"), "select 'relat\xf3rio'\rGO\rselect 2\r"},
         {QStringLiteral("004_session.sql"), "SET NOCOUNT ON\r\nGO\r\nUSE master\r\n"}});
}

// The plan of a shaped release lists every script with why, sends nothing that writes, and the
// run made under it sends exactly the plan's batches and own statements, byte for byte.
TEST(PlanProcessTest, PlanIsWhatTheFollowingRunSends) {
    Release r;
    ASSERT_NO_FATAL_FAILURE(writeShapedRelease(r));
    const size_t recordsBefore = r.rows(QStringLiteral("tQuillmark")).size();
    const size_t journalBefore = r.rows(QStringLiteral("tPatchJournal")).size();

    // Reviewed without running the interrupted script again: that plan never runs it.
    const Result without = r.run(QStringLiteral("plan"), {QStringLiteral("--json")});
    ASSERT_EQ(without.exitCode, 0) << without.describe();
    EXPECT_TRUE(without.json().value(QStringLiteral("refused")).toBool());
    EXPECT_EQ(without.json().value(QStringLiteral("refusal")).toString(),
              QStringLiteral("Patch cancelado: existe script interrompido."));
    const Result held = r.run(
        QStringLiteral("patch"),
        {QStringLiteral("--yes"), QStringLiteral("--rerun-interrupted"), QStringLiteral("--plan"),
         without.json().value(QStringLiteral("planId")).toString()});
    EXPECT_EQ(held.exitCode, 2) << held.describe();
    EXPECT_FALSE(messages(held.out)
                     .filter(QStringLiteral("não executa novamente os scripts interrompidos: "
                                            "01_base\\003.sql"))
                     .isEmpty())
        << held.describe();
    EXPECT_EQ(r.rows(QStringLiteral("tQuillmark")).size(), recordsBefore);

    const QString sqlFile = r.dir.path(QStringLiteral("review/plan.sql"));
    QDir().mkpath(r.dir.path(QStringLiteral("review")));
    const Result plan = r.run(QStringLiteral("plan"),
                              {QStringLiteral("--json"), QStringLiteral("--rerun-interrupted"),
                               QStringLiteral("--out"), sqlFile});
    ASSERT_EQ(plan.exitCode, 0) << plan.describe();
    const QJsonObject doc = plan.json();
    const QString id = doc.value(QStringLiteral("planId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(id).hasMatch());
    EXPECT_EQ(doc.value(QStringLiteral("releaseFolder")).toInt(), 7);
    EXPECT_EQ(doc.value(QStringLiteral("releaseDatabase")).toInt(), 7);
    EXPECT_FALSE(doc.value(QStringLiteral("refused")).toBool());
    EXPECT_TRUE(doc.contains(QStringLiteral("refusal")));
    EXPECT_TRUE(doc.value(QStringLiteral("refusal")).isNull()) << "present, null: nothing refused";
    for (const QString& batch : r.lastSessionBatches()) {
        EXPECT_FALSE(writes(batch)) << "the plan sent: " << batch.toStdString();
    }
    EXPECT_EQ(r.rows(QStringLiteral("tQuillmark")).size(), recordsBefore);
    EXPECT_EQ(r.rows(QStringLiteral("tPatchJournal")).size(), journalBefore);

    const struct {
        const char* set;
        const char* name;
        const char* action;
        const char* reason;
        int batches;  // -1: none listed
    } expected[] = {
        {"01_base", "001.sql", "skip", "applied", -1},
        {"01_base", "002.sql", "skip", "applied", -1},
        {"01_base", "003.sql", "rerun", "interrupted", 2},
        {"02_reports", "001.sql", "changed", "changed", 2},
        {"03_fix", "010.sql", "new", "new", 1},
        {"03_fix", "010.sql ", "skip", "sameNameAsEarlier", -1},
        {"04_shapes", "001 joiner.sql", "new", "new", 2},
        {"04_shapes", "002_utf16.sql", "new", "new", 2},
        {"04_shapes", "003_ansi.sql", "new", "new", 2},
        {"04_shapes", "004_session.sql", "new", "new", 2},
    };
    for (const auto& e : expected) {
        const QJsonObject s = scriptOf(doc, QString::fromUtf8(e.set), QString::fromUtf8(e.name));
        EXPECT_EQ(s.value(QStringLiteral("action")).toString(), QString::fromUtf8(e.action))
            << e.set << "\\" << e.name;
        EXPECT_EQ(s.value(QStringLiteral("reason")).toString(), QString::fromUtf8(e.reason))
            << e.set << "\\" << e.name;
        EXPECT_EQ(s.value(QStringLiteral("batches")).toArray().size(), std::max(e.batches, 0))
            << e.set << "\\" << e.name;
        EXPECT_EQ(s.value(QStringLiteral("fingerprint")).toString(),
                  FileMD5(r.dir.path(QString::fromUtf8(e.set) + u'/' + QString::fromUtf8(e.name))));
    }
    const QByteArray sql = readFile(sqlFile);
    EXPECT_TRUE(sql.contains("-- Plan: " + id.toLatin1() + "\r\n")) << sql.toStdString();
    EXPECT_TRUE(sql.contains("relat\xc3\xb3rio"));

    // Run under the plan file: it is checked, then sends what the plan shows.
    const Result run = r.run(QStringLiteral("patch"),
                             {QStringLiteral("--yes"), QStringLiteral("--rerun-interrupted"),
                              QStringLiteral("--plan"), sqlFile});
    // The edited script's batches fail as the plan shows them: the tables exist, GO takes no count.
    ASSERT_EQ(run.exitCode, 1) << run.describe();
    EXPECT_TRUE(messages(run.out).contains(QStringLiteral("Plano conferido: ") + id))
        << run.describe();
    const QString logFile =
        r.rows(QStringLiteral("tPatchJournal")).back().value(QStringLiteral("logfile")).toString();
    const QStringList planned = plannedBatches(doc, logFile);
    const QStringList sent = r.lastSessionBatches();
    const qsizetype start = sent.indexOf(planned.first());
    ASSERT_GE(start, 0) << "the first journal row was not sent as planned";
    EXPECT_EQ(sent.mid(start, planned.size()), planned);
    for (const QString& logout : sent.mid(start + planned.size())) {
        EXPECT_FALSE(writes(logout))
            << "sent after the plan's last statement: " << logout.toStdString();
    }
    EXPECT_TRUE(sent.mid(0, start).join(u'\n').contains(
        QStringLiteral("sp_getapplock")));  // the lock came before, as the plan says
    EXPECT_EQ(
        r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")).mid(recordsBefore),
        (QStringList{QStringLiteral("003.sql"), QStringLiteral("001.sql"),
                     QStringLiteral("010.sql"), QStringLiteral("001 joiner.sql"),
                     QStringLiteral("002_utf16.sql"), QStringLiteral("003_ansi.sql"),
                     QStringLiteral("004_session.sql")}));

    // The line joiner went out escaped, as the plan showed it, and the T-SQL text shows every
    // script batch byte for byte as sent, each followed by its GO.
    EXPECT_TRUE(sent.contains(QStringLiteral("PRINT 'x\\\\\r\ny'\r\n")))
        << sent.join(u'\n').toStdString();
    EXPECT_TRUE(sent.contains(QStringLiteral("select 'relat\u00f3rio'\r\n")));
    int scriptBatches = 0;
    for (const QJsonValue s : doc.value(QStringLiteral("scripts")).toArray()) {
        for (const QString& batch : strings(s[QStringLiteral("batches")])) {
            ++scriptBatches;
            EXPECT_TRUE(sent.contains(batch)) << batch.toStdString();
            EXPECT_TRUE(sql.contains(batch.toUtf8() + "GO\r\n")) << batch.toStdString();
        }
    }
    EXPECT_EQ(scriptBatches, 13);
}

enum class Given { Id, SqlFile, JsonFile, IdWithoutDocument };

// Between review and run the release or the database changed: the run is refused before any
// script, names each difference, and sends nothing that writes but its own lock.
TEST(PlanProcessTest, ChangedPlanIsRefusedNamingEachDifference) {
    const struct {
        const char* what;
        Given given;
        std::function<void(Release&)> change;
        QStringList lines;  // each must be logged
    } cases[] = {
        {"edited script",
         Given::SqlFile,
         [](Release& r) {
             r.dir.write(QStringLiteral("A/s2.sql"), "insert into tA values (9)\r\n");
         },
         {QStringLiteral("Plano alterado: A\\s2.sql: agora new (md5 ")}},
        {"added line",
         Given::JsonFile,
         [](Release& r) {
             r.dir.writeSet(QStringLiteral("A"),
                            {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                             {QStringLiteral("s2.sql"), "insert into tA values (2)\r\n"},
                             {QStringLiteral("s3.sql"), "insert into tA values (3)\r\n"}});
         },
         {QStringLiteral("Plano alterado: A\\s3.sql: novo na lista, agora new (md5 ")}},
        {"another run in between",
         Given::Id,
         [](Release& r) {
             ASSERT_EQ(r.run(QStringLiteral("patch"), {QStringLiteral("--yes")}).exitCode, 0);
         },
         {QStringLiteral("Plano alterado: release do banco agora 7, no plano 0"),
          QStringLiteral("Plano alterado: A\\s1.sql: agora skip (applied, md5 "),
          QStringLiteral("Plano alterado: A\\s2.sql: agora skip (applied, md5 ")}},
        {"changed release",
         Given::Id,
         [](Release& r) { r.dir.write(QStringLiteral("patch.ver"), "8\r\n"); },
         {QStringLiteral("Plano alterado: release da pasta (patch.ver) agora 8, no plano 7")}},
        {"no document to compare",
         Given::IdWithoutDocument,
         [](Release& r) { r.dir.write(QStringLiteral("patch.ver"), "8\r\n"); },
         {QStringLiteral("Plano alterado: o documento do plano não foi encontrado")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Release r;
        r.dir.writeSet(QStringLiteral("A"),
                       {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                        {QStringLiteral("s2.sql"), "insert into tA values (2)\r\n"}});
        const QString sqlFile = r.dir.path(QStringLiteral("plan.sql"));
        const Result plan = r.run(QStringLiteral("plan"),
                                  {QStringLiteral("--json"), QStringLiteral("--out"), sqlFile});
        ASSERT_EQ(plan.exitCode, 0) << plan.describe();
        const QString id = plan.json().value(QStringLiteral("planId")).toString();
        QString given = id;
        if (c.given == Given::SqlFile) {
            given = sqlFile;
        } else if (c.given == Given::JsonFile) {
            given = r.dir.write(QStringLiteral("plan.json"), plan.out);
        } else if (c.given == Given::IdWithoutDocument) {
            ASSERT_TRUE(QFile::remove(
                r.dir.path(QStringLiteral("logs/plan_") + id + QStringLiteral(".json"))));
        }
        c.change(r);
        const size_t records = r.rows(QStringLiteral("tQuillmark")).size();
        const Result run = r.run(
            QStringLiteral("patch"),
            {QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--plan"), given});
        EXPECT_EQ(run.exitCode, 2) << run.describe();
        EXPECT_EQ(run.json().value(QStringLiteral("reason")).toString(),
                  QStringLiteral("planChanged"))
            << run.out.toStdString();
        const QStringList logged = messages(run.err);
        for (const QString& line : c.lines) {
            EXPECT_FALSE(logged.filter(line).isEmpty()) << line.toStdString() << "\n"
                                                        << run.describe();
        }
        EXPECT_FALSE(
            logged
                .filter(QStringLiteral("Patch cancelado: o plano mudou desde a revisão (plano ") +
                        id)
                .isEmpty());
        for (const QString& batch : r.lastSessionBatches()) {
            EXPECT_TRUE(!writes(batch) || batch.contains(QStringLiteral("applock")))
                << batch.toStdString();
        }
        EXPECT_EQ(r.rows(QStringLiteral("tQuillmark")).size(), records);
    }
}

// A plan that says the run would be refused is still made (exit 0) and says so at its top.
TEST(PlanProcessTest, PlanOfARefusedRunSaysSo) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                    {QStringLiteral("gone.sql"), QByteArray()}});
    const Result plan = r.run(QStringLiteral("plan"), {});
    ASSERT_EQ(plan.exitCode, 0) << plan.describe();
    const QStringList lines = QString::fromUtf8(plan.out).split(QStringLiteral("\r\n"));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("-- REFUSED: the run would be refused: Atenção, existe arquivo faltando !")))
        << plan.describe();
    EXPECT_FALSE(plan.out.contains("create table tA")) << "a refused run sends no script";
    EXPECT_TRUE(messages(plan.err)
                    .filter(QRegularExpression(QStringLiteral("^Plan: [0-9a-f]{64}$")))
                    .size() == 1)
        << plan.describe();
    EXPECT_TRUE(messages(plan.err).last().isEmpty() ||
                messages(plan.err).last().startsWith(QStringLiteral("Plan: ")));
}

// What is done to a script listed in a bound run while the script before it runs (a slow
// batch): each way leaves the file other than the bytes the plan binds, or not a file of the
// folder.
enum class Change { Rewritten, OneByteSameSizeAndTime, LinkInside, LinkOutside };

struct ChangeCase {
    const char* name;
    Change change;
    bool bound;  // run with --plan
};

class ScriptChangedWhileTheRunRuns : public testing::TestWithParam<ChangeCase> {};

// The text that must never reach the server after the change.
QString applyChange(Release& r, Change change, const TempFolder& outside,
                    const QByteArray& planned) {
    const QString s2 = r.dir.path(QStringLiteral("A/s2.sql"));
    switch (change) {
        case Change::Rewritten:
            r.dir.write(QStringLiteral("A/s2.sql"), "insert into tA (n) values (9)\r\n");
            return QStringLiteral("values (9)");
        case Change::OneByteSameSizeAndTime: {
            const QDateTime when = QFileInfo(s2).lastModified();
            QByteArray edited = planned;
            edited.replace("(2)", "(7)");
            r.dir.write(QStringLiteral("A/s2.sql"), edited);
            QFile file(s2);
            EXPECT_TRUE(file.open(QIODevice::ReadWrite) &&
                        file.setFileTime(when, QFileDevice::FileModificationTime));
            return QStringLiteral("values (7)");
        }
        case Change::LinkInside:
        case Change::LinkOutside: {
            // The same bytes as planned, through a link: still not read.
            const QString target = change == Change::LinkInside
                                       ? r.dir.write(QStringLiteral("A/copy.sql"), planned)
                                       : outside.write(QStringLiteral("s2.sql"), planned);
            EXPECT_TRUE(QFile::remove(s2));
            EXPECT_TRUE(QFile::link(target, s2));
            return QStringLiteral("values (2)");
        }
    }
    return QString();
}

QJsonObject reported(const QJsonObject& report, const QString& script) {
    for (const QJsonValue s : report.value(QStringLiteral("scripts")).toArray()) {
        if (s[QStringLiteral("script")].toString() == script) {
            return s.toObject();
        }
    }
    return {};
}

// Every script is checked as it is read: in a bound run one that is not the bytes the plan binds
// is not sent and the run stops there as for a changed plan; in any run a script read through a
// link is refused as a missing file is. Nothing of it reaches the server either way.
TEST_P(ScriptChangedWhileTheRunRuns, NothingOfItIsSent) {
    const ChangeCase& c = GetParam();
    if (program().underWine() &&
        (c.change == Change::LinkInside || c.change == Change::LinkOutside)) {
        GTEST_SKIP() << "wine follows this system's links on its own";
    }
    Release r;
    const QByteArray planned = "insert into tA (n) values (2)\r\n";
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"),
                     "create table tA (n int null)\r\nGO\r\nwaitfor delay '00:00:03'\r\n"},
                    {QStringLiteral("s2.sql"), planned},
                    {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"}});
    const TempFolder outside;
    QStringList args{QStringLiteral("--yes"), QStringLiteral("--json")};
    QString id;
    if (c.bound) {
        const Result plan = r.run(QStringLiteral("plan"), {QStringLiteral("--json")});
        ASSERT_EQ(plan.exitCode, 0) << plan.describe();
        id = plan.json().value(QStringLiteral("planId")).toString();
        args << QStringLiteral("--plan") << id;
    }
    const std::unique_ptr<QProcess> process = r.start(QStringLiteral("patch"), args);
    ASSERT_TRUE(r.awaitBatch(QStringLiteral("waitfor delay"))) << "the slow batch never came";
    const QString never = applyChange(r, c.change, outside, planned);
    const Result run = Release::finish(*process);

    for (const QString& batch : r.server.batches()) {
        EXPECT_FALSE(batch.contains(never)) << "sent: " << batch.toStdString();
    }
    const QStringList logged = messages(run.err);
    EXPECT_FALSE(logged.filter(QStringLiteral("Log salvo em: ")).isEmpty()) << run.describe();
    const QJsonObject report = run.json();
    const QJsonObject s2 = reported(report, QStringLiteral("s2.sql"));
    for (const QJsonObject& row : r.rows(QStringLiteral("tPatchJournal"))) {
        EXPECT_FALSE(row.value(QStringLiteral("closed")).isNull())
            << "a journal row left open: "
            << row.value(QStringLiteral("patchfile")).toString().toStdString();
    }
    if (c.bound) {
        EXPECT_EQ(run.exitCode, 2) << run.describe();
        EXPECT_EQ(report.value(QStringLiteral("reason")).toString(), QStringLiteral("planChanged"));
        EXPECT_TRUE(logged.contains(QStringLiteral("Plano conferido: ") + id)) << run.describe();
        EXPECT_FALSE(logged
                         .filter(QRegularExpression(
                             QStringLiteral("^Plano alterado: A\\\\s2\\.sql: o arquivo (lido agora "
                                            "tem sha256 [0-9a-f]{64}|não pôde ser lido)")))
                         .isEmpty())
            << run.describe();
        EXPECT_TRUE(logged.contains(
            QStringLiteral("Patch cancelado: o plano mudou desde a revisão (plano %1): "
                           "A\\s2.sql não foi executado; os scripts antes dele ficam como foram "
                           "executados.")
                .arg(id)))
            << run.describe();
        for (const QString& batch : r.server.batches()) {
            EXPECT_FALSE(batch.contains(QStringLiteral("values (3)")))
                << "the run went on: " << batch.toStdString();
        }
        EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
                  QStringList{QStringLiteral("s1.sql")});
        EXPECT_TRUE(r.rows(QStringLiteral("tPatchVer")).empty()) << "the release was recorded";
        EXPECT_EQ(s2.value(QStringLiteral("result")).toString(), QStringLiteral("notRun"));
        EXPECT_EQ(s2.value(QStringLiteral("reason")).toString(), QStringLiteral("planChanged"));
        EXPECT_EQ(reported(report, QStringLiteral("s1.sql")).value(QStringLiteral("result")),
                  QStringLiteral("applied"));
    } else {
        // Refused as a missing file met during a run is: counted, unrecorded, the run goes on.
        EXPECT_EQ(run.exitCode, 1) << run.describe();
        EXPECT_FALSE(logged.filter(QStringLiteral("é um link")).isEmpty()) << run.describe();
        EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
                  (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s3.sql")}));
        EXPECT_EQ(s2.value(QStringLiteral("result")).toString(), QStringLiteral("unrecorded"));
        // The next run refuses it before anything runs, as it does a missing file.
        const Result next = r.run(QStringLiteral("patch"), {QStringLiteral("--yes")});
        EXPECT_EQ(next.exitCode, 2) << next.describe();
        EXPECT_FALSE(messages(next.out)
                         .filter(QStringLiteral("Atenção, arquivo faltando: A\\s2.sql ("))
                         .isEmpty())
            << next.describe();
    }
}

const ChangeCase kChangeCases[] = {
    {"Rewritten", Change::Rewritten, true},
    {"OneByteSameSizeAndTime", Change::OneByteSameSizeAndTime, true},
    {"LinkInside", Change::LinkInside, true},
    {"LinkOutside", Change::LinkOutside, true},
    {"LinkOutsideWithoutPlan", Change::LinkOutside, false},
    {"LinkInsideWithoutPlan", Change::LinkInside, false},
};

INSTANTIATE_TEST_SUITE_P(BoundRun, ScriptChangedWhileTheRunRuns, testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The plan of the form before this one bound MD5 alone: it is refused before the login, with a
// line saying to make it again, whether given as its file or as its identifier.
TEST(PlanProcessTest, PlanOfTheEarlierFormIsRefused) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"}});
    const QByteArray lines =
        "quillmark-plan 1\nserver\t127.0.0.1\ndatabase\tdbVantorel\n"
        "releaseFolder\t7\nreleaseDatabase\t0\nscript\tA\ts1.sql\t" +
        FileMD5(r.dir.path(QStringLiteral("A/s1.sql"))).toLatin1() + "\tnew\n";
    const QByteArray id = QCryptographicHash::hash(lines, QCryptographicHash::Sha256).toHex();
    QByteArray sql =
        "-- Quillmark plan: what a patch run would send, in order\r\n-- Plan: " + id + "\r\n";
    for (const QByteArray& line : lines.split('\n')) {
        if (!line.isEmpty()) {
            sql += "-- | " + line + "\r\n";
        }
    }
    sql += "\r\ncreate table tA (n int null)\r\nGO\r\n";
    r.dir.write(QStringLiteral("logs/plan_") + QString::fromLatin1(id) + QStringLiteral(".json"),
                "{\"planId\":\"" + id + "\",\"server\":\"127.0.0.1\",\"scripts\":[]}");
    const QString given[] = {program().shown(r.dir.write(QStringLiteral("old.sql"), sql)),
                             QString::fromLatin1(id)};
    for (const QString& plan : given) {
        SCOPED_TRACE(plan.toStdString());
        const Result run = r.run(
            QStringLiteral("patch"),
            {QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--plan"), plan});
        EXPECT_EQ(run.exitCode, 2) << run.describe();
        EXPECT_EQ(run.json().value(QStringLiteral("reason")).toString(), QStringLiteral("badPlan"));
        EXPECT_TRUE(run.err.contains("make the plan again with \"quillmark plan\""))
            << run.describe();
        EXPECT_TRUE(r.server.records(QStringLiteral("login")).empty()) << "it logged in";
    }
}

// A plan file is trusted for what its identifier binds and nothing else: batch text edited in
// it after it was made decides nothing, and the run sends the scripts' own batches.
TEST(PlanProcessTest, EditedBatchTextInAPlanFileDecidesNothing) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON plan" : "T-SQL plan");
        Release r;
        r.dir.writeSet(QStringLiteral("A"),
                       {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                        {QStringLiteral("s2.sql"), "insert into tA (n) values (2)\r\n"}});
        const QString sqlFile = r.dir.path(QStringLiteral("plan.sql"));
        const Result plan =
            r.run(QStringLiteral("plan"),
                  {QStringLiteral("--json"), QStringLiteral("--out"), program().shown(sqlFile)});
        ASSERT_EQ(plan.exitCode, 0) << plan.describe();
        const QString id = plan.json().value(QStringLiteral("planId")).toString();
        QByteArray text = json ? plan.out : readFile(sqlFile);
        ASSERT_TRUE(text.contains("values (2)"));
        text.replace("insert into tA (n) values (2)", "drop table tA");
        const QString edited =
            r.dir.write(json ? QStringLiteral("edited.json") : QStringLiteral("edited.sql"), text);
        const Result run =
            r.run(QStringLiteral("patch"),
                  {QStringLiteral("--yes"), QStringLiteral("--plan"), program().shown(edited)});
        EXPECT_EQ(run.exitCode, 0) << run.describe();
        EXPECT_TRUE(messages(run.out).contains(QStringLiteral("Plano conferido: ") + id))
            << run.describe();
        const QStringList sent = r.lastSessionBatches();
        EXPECT_TRUE(sent.contains(QStringLiteral("insert into tA (n) values (2)\r\n")))
            << sent.join(u'\n').toStdString();
        for (const QString& batch : sent) {
            EXPECT_FALSE(batch.contains(QStringLiteral("drop table"))) << batch.toStdString();
        }
    }
}

// A UTF-16 list file can hold a NUL in a name, which would cut the program's own statements
// there: the name is unrecordable, named with its set and where the NUL is, without the server
// being asked about it, and every command goes on as with any unrecordable script.
TEST(PlanProcessTest, NameHoldingANulIsUnrecordableAndEveryCommandGoesOn) {
    Release r;
    r.dir.write(QStringLiteral("A/s1.sql"), "create table tA (n int null)\r\n");
    r.dir.write(QStringLiteral("A/s3.sql"), "insert into tA (n) values (3)\r\n");
    const QString list =
        QStringLiteral("s1.sql\r\nbad") + QChar(u'\0') + QStringLiteral("name's.sql\r\ns3.sql\r\n");
    QByteArray utf16("\xFF\xFE", 2);
    for (const QChar c : list) {
        utf16.append(static_cast<char>(c.unicode() & 0xFF));
        utf16.append(static_cast<char>(c.unicode() >> 8));
    }
    r.dir.write(QStringLiteral("A.patch"), utf16);
    const QString shown = QStringLiteral("A\\bad\\x00name's.sql");
    const QString refusal = QStringLiteral("Atenção, o script não pode ser registrado: ") + shown +
                            QStringLiteral(
                                " (o caractere 4 do nome é U+0000, que não vai ao "
                                "servidor nem cabe em tQuillmark.patchfile)");
    const auto noNulSent = [&] {
        for (const QJsonObject& b : r.server.records(QStringLiteral("batch"))) {
            const QString text = b.value(QStringLiteral("text")).toString();
            EXPECT_FALSE(text.contains(QChar(u'\0')) || text.contains(QStringLiteral("bad")))
                << text.toStdString();
        }
    };

    const Result status = r.run(QStringLiteral("status"), {});
    EXPECT_EQ(status.exitCode, 0) << status.describe();
    const QStringList lines = QString::fromUtf8(status.out).split(u'\n');
    EXPECT_EQ(lines.value(1), QStringLiteral("unrecordable\tA\tbad\\x00name's.sql"))
        << status.describe();
    EXPECT_TRUE(lines.value(3).contains(QStringLiteral("\tunrecordable=1\t"))) << status.describe();
    const Result json = r.run(QStringLiteral("status"), {QStringLiteral("--json")});
    const QJsonArray scripts = json.json().value(QStringLiteral("scripts")).toArray();
    EXPECT_EQ(scripts.at(1)[QStringLiteral("script")].toString(),
              QStringLiteral("bad") + QChar(u'\0') + QStringLiteral("name's.sql"));
    EXPECT_EQ(scripts.at(1)[QStringLiteral("state")].toString(), QStringLiteral("unrecordable"));

    const Result plan = r.run(QStringLiteral("plan"), {QStringLiteral("--json")});
    EXPECT_EQ(plan.exitCode, 0) << plan.describe();
    EXPECT_TRUE(plan.json().value(QStringLiteral("refused")).toBool()) << plan.describe();
    EXPECT_TRUE(QString::fromUtf8(plan.out).contains(QStringLiteral("o caractere 4 do nome")))
        << plan.describe();

    const Result patch = r.run(QStringLiteral("patch"), {QStringLiteral("--yes")});
    EXPECT_EQ(patch.exitCode, 2) << patch.describe();
    EXPECT_TRUE(messages(patch.out).contains(refusal)) << patch.describe();
    EXPECT_TRUE(r.rows(QStringLiteral("tQuillmark")).empty());

    const Result all =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    EXPECT_EQ(all.exitCode, 2) << all.describe();
    EXPECT_TRUE(messages(all.out).contains(refusal)) << all.describe();
    EXPECT_TRUE(r.rows(QStringLiteral("tQuillmark")).empty());
    const Result first =
        r.run(QStringLiteral("baseline"),
              {QStringLiteral("--through"), QStringLiteral("A\\s1.sql"), QStringLiteral("--yes")});
    EXPECT_EQ(first.exitCode, 0) << first.describe();
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              QStringList{QStringLiteral("s1.sql")});
    noNulSent();
}

}  // namespace
}  // namespace qm
