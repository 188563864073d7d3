// quillmark plan, patch --plan and baseline as a reviewer and an operator run them: the program
// as a child process against the local TDS test server, whose record shows what was sent.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <optional>
#include <vector>

#include "QtPrinters.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"

namespace qm {
namespace {

using test::TdsTestServer;
using test::TempFolder;

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    std::string describe() const {
        return "exit " + std::to_string(exitCode) + "\n--- stdout\n" + out.toStdString() +
               "--- stderr\n" + err.toStdString();
    }
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TdsTestServer::Options keptState(const TempFolder& dir) {
    TdsTestServer::Options options;
    options.stateFile = dir.path(QStringLiteral("state.json"));
    return options;
}

// A program folder with a database server keeping its state in a file, so the rows can be read
// without a session of the test's own.
struct Release {
    Release() : server(keptState(dir)) { dir.write(QStringLiteral("patch.ver"), "7\r\n"); }

    QStringList connection() const {
        return {QStringLiteral("--server"),  server.host(),
                QStringLiteral("--port"),    QString::number(server.port()),
                QStringLiteral("--user"),    server.options().user,
                QStringLiteral("--encrypt"), QStringLiteral("optional"),
                QStringLiteral("--dir"),     dir.path()};
    }

    Result run(const QString& command, const QStringList& extra) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("QUILLMARK_PASSWORD"), server.options().password);
        env.insert(QStringLiteral("COMPUTERNAME"), QStringLiteral("WS-TESTE"));
        env.insert(QStringLiteral("USERNAME"), QStringLiteral("ana"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUILLMARK_EXECUTABLE),
                      QStringList{command} + connection() + extra);
        process.closeWriteChannel();
        Result result;
        if (!process.waitForFinished(120000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "quillmark did not end";
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return result;
    }

    std::vector<QJsonObject> rows(const QString& table) const {
        std::vector<QJsonObject> out;
        const QJsonDocument state = QJsonDocument::fromJson(readFile(server.options().stateFile));
        for (const QJsonValue db : state.object().value(QStringLiteral("databases")).toArray()) {
            if (db[QStringLiteral("name")].toString() != QStringLiteral("dbVantorel")) {
                continue;
            }
            for (const QJsonValue object : db[QStringLiteral("objects")].toArray()) {
                if (object[QStringLiteral("name")].toString() != table) {
                    continue;
                }
                const QJsonArray columns = object[QStringLiteral("columns")].toArray();
                for (const QJsonValue row : object[QStringLiteral("rows")].toArray()) {
                    QJsonObject named;
                    for (qsizetype c = 0; c < columns.size(); ++c) {
                        named.insert(columns[c][QStringLiteral("name")].toString(), row[c]);
                    }
                    out.push_back(named);
                }
            }
        }
        return out;
    }

    QStringList column(const QString& table, const QString& name) const {
        QStringList out;
        for (const QJsonObject& row : rows(table)) {
            out << row.value(name).toVariant().toString();
        }
        return out;
    }

    // The batches the last session sent (the last login's connection), in order.
    QStringList lastSessionBatches() const {
        const int conn = server.lastLogin().value(QStringLiteral("conn")).toInt();
        QStringList out;
        for (const QJsonObject& r : server.records(QStringLiteral("batch"))) {
            if (r.value(QStringLiteral("conn")).toInt() == conn) {
                out << r.value(QStringLiteral("text")).toString();
            }
        }
        return out;
    }

    TempFolder dir;
    TdsTestServer server;
};

// A log line without its timestamp, from standard error or output.
QStringList messages(const QByteArray& bytes) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
    QStringList out;
    for (QString line : QString::fromUtf8(bytes).split(u'\n')) {
        out << line.remove(stamp);
    }
    return out;
}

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
                     QStringLiteral("010.sql")}));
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

// Baseline records what the database already holds without sending any script batch; the next
// run starts after it.
TEST(PlanProcessTest, BaselineRecordsWithoutRunningAndTheNextRunGoesOnFromThere) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                    {QStringLiteral("s2.sql"), "insert into tA (n) values (2)\r\n"},
                    {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"}});
    r.dir.writeSet(QStringLiteral("B"),
                   {{QStringLiteral("s1.sql"), "create table tB (n int null)\r\n"}});
    // Stopped at the confirmation: nothing is recorded.
    const Result noTerminal = r.run(QStringLiteral("baseline"), {QStringLiteral("--all")});
    EXPECT_EQ(noTerminal.exitCode, 2) << noTerminal.describe();

    const Result through =
        r.run(QStringLiteral("baseline"),
              {QStringLiteral("--through"), QStringLiteral("A\\s2.sql"), QStringLiteral("--yes")});
    ASSERT_EQ(through.exitCode, 0) << through.describe();
    for (const QString& batch : r.lastSessionBatches()) {
        EXPECT_FALSE(batch.contains(QStringLiteral("create table tA")) ||
                     batch.contains(QStringLiteral("values (2)")))
            << "a script batch was sent: " << batch.toStdString();
    }
    const QStringList logged = messages(through.out);
    for (const char* script : {"A\\s1.sql", "A\\s2.sql"}) {
        const QString md5 = FileMD5(r.dir.path(QString::fromUtf8(script).replace(u'\\', u'/')));
        EXPECT_TRUE(logged.contains(
            QStringLiteral("Script marcado como aplicado (baseline) por WS-TESTE\\ana: ") +
            QString::fromUtf8(script) + QStringLiteral(" (md5 ") + md5 + u')'))
            << through.describe();
    }
    EXPECT_FALSE(logged.filter(QStringLiteral("Log salvo em: ")).isEmpty());
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql")}));
    EXPECT_EQ(r.column(QStringLiteral("tPatchJournal"), QStringLiteral("resolvedby")),
              (QStringList{QStringLiteral("WS-TESTE\\ana"), QStringLiteral("WS-TESTE\\ana")}));
    for (const QJsonObject& row : r.rows(QStringLiteral("tPatchJournal"))) {
        EXPECT_FALSE(row.value(QStringLiteral("closed")).isNull()) << "a journal row left open";
    }
    EXPECT_TRUE(r.rows(QStringLiteral("tPatchVer")).empty()) << "--through records no release";
    EXPECT_TRUE(r.rows(QStringLiteral("tA")).empty());

    // Again: nothing new up to there; with --all the rest and the release.
    const Result all =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    ASSERT_EQ(all.exitCode, 0) << all.describe();
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql"),
                           QStringLiteral("s3.sql"), QStringLiteral("s1.sql")}))
        << "B\\s1.sql shares A\\s1.sql's name, not its text: recorded under its own "
           "fingerprint";
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});

    // Nothing left to record: it says so, asks nothing, records nothing and saves no log.
    const struct {
        QStringList args;
        QString line;
    } nothingLeft[] = {
        {{QStringLiteral("--all"), QStringLiteral("--yes")},
         QStringLiteral("Nada a marcar como aplicado (baseline): nenhum script a registrar, e o "
                        "release 7 já está registrado.")},
        {{QStringLiteral("--through"), QStringLiteral("B\\s1.sql"), QStringLiteral("--yes")},
         QStringLiteral("Nada a marcar como aplicado (baseline): nenhum script a registrar até "
                        "B\\s1.sql.")},
    };
    const qsizetype journalRows = r.rows(QStringLiteral("tPatchJournal")).size();
    const qsizetype logsBefore =
        QDir(r.dir.path(QStringLiteral("logs"))).entryList(QDir::Files).size();
    for (const auto& c : nothingLeft) {
        const Result again = r.run(QStringLiteral("baseline"), c.args);
        EXPECT_EQ(again.exitCode, 0) << again.describe();
        const QStringList said = messages(again.out);
        EXPECT_TRUE(said.contains(c.line)) << again.describe();
        EXPECT_TRUE(said.filter(QStringLiteral("(baseline)")).size() == 1) << again.describe();
        EXPECT_TRUE(said.filter(QStringLiteral("Log salvo em: ")).isEmpty()) << again.describe();
        EXPECT_FALSE(again.err.contains("[s/N]")) << again.describe();
    }
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")).size(), 4);
    EXPECT_EQ(r.rows(QStringLiteral("tPatchJournal")).size(), size_t(journalRows));
    EXPECT_EQ(QDir(r.dir.path(QStringLiteral("logs"))).entryList(QDir::Files).size(), logsBefore);

    // A script added under the same release: the script is recorded, the release not again.
    r.dir.writeSet(QStringLiteral("C"),
                   {{QStringLiteral("s1.sql"), "create table tD (n int null)\r\n"}});
    const Result added =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    ASSERT_EQ(added.exitCode, 0) << added.describe();
    EXPECT_TRUE(messages(added.out).filter(QStringLiteral("Release marcado")).isEmpty())
        << added.describe();
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("7")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")).size(), 5);

    // A script edited since is what the next run runs; nothing else.
    r.dir.write(QStringLiteral("A/s3.sql"), "create table tC (n int null)\r\n");
    const Result next = r.run(QStringLiteral("patch"), {QStringLiteral("--yes")});
    ASSERT_EQ(next.exitCode, 0) << next.describe();
    const QStringList recorded = r.column(QStringLiteral("tQuillmark"), QStringLiteral("md5"));
    EXPECT_EQ(recorded.size(), 6);
    EXPECT_EQ(recorded.value(5), FileMD5(r.dir.path(QStringLiteral("A/s3.sql"))));
    EXPECT_TRUE(r.rows(QStringLiteral("tA")).empty()) << "no script before it ran";
}

// --all on a database that holds a newer release records the scripts but not the older release,
// which would become the database's newest.
TEST(PlanProcessTest, BaselineLeavesANewerReleaseOfTheDatabase) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int)\r\n"}});
    r.dir.write(QStringLiteral("patch.ver"), "8\r\n");
    ASSERT_EQ(r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")})
                  .exitCode,
              0);
    r.dir.write(QStringLiteral("patch.ver"), "7\r\n");
    r.dir.writeSet(QStringLiteral("B"),
                   {{QStringLiteral("s2.sql"), "create table tB (n int)\r\n"}});
    const Result older =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    EXPECT_EQ(older.exitCode, 0) << older.describe();
    EXPECT_TRUE(messages(older.out).contains(
        QStringLiteral("Release não marcado: o banco está com o patch 8")))
        << older.describe();
    EXPECT_EQ(r.column(QStringLiteral("tPatchVer"), QStringLiteral("patchver")),
              QStringList{QStringLiteral("8")});
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              (QStringList{QStringLiteral("s1.sql"), QStringLiteral("s2.sql")}));
}

// A script the baseline cannot record as it is refuses the whole baseline.
TEST(PlanProcessTest, BaselineWithAMissingScriptRecordsNothing) {
    Release r;
    r.dir.writeSet(QStringLiteral("A"),
                   {{QStringLiteral("s1.sql"), "create table tA (n int null)\r\n"},
                    {QStringLiteral("gone.sql"), QByteArray()},
                    {QStringLiteral("s3.sql"), "insert into tA (n) values (3)\r\n"}});
    const Result all =
        r.run(QStringLiteral("baseline"), {QStringLiteral("--all"), QStringLiteral("--yes")});
    EXPECT_EQ(all.exitCode, 2) << all.describe();
    EXPECT_TRUE(
        messages(all.out).contains(QStringLiteral("Atenção, arquivo faltando: A\\gone.sql")))
        << all.describe();
    EXPECT_TRUE(r.rows(QStringLiteral("tQuillmark")).empty());
    EXPECT_TRUE(r.rows(QStringLiteral("tPatchVer")).empty());
    // Up to a script before the missing one, it goes through.
    const Result first =
        r.run(QStringLiteral("baseline"),
              {QStringLiteral("--through"), QStringLiteral("A\\s1.sql"), QStringLiteral("--yes")});
    EXPECT_EQ(first.exitCode, 0) << first.describe();
    EXPECT_EQ(r.column(QStringLiteral("tQuillmark"), QStringLiteral("patchfile")),
              QStringList{QStringLiteral("s1.sql")});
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
