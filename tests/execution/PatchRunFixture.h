#pragma once

// The patch run's fixture: the main window object's handlers driven against the local TDS test
// server with the real client library; the dialogs are answered by the recording window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "FormFixture.h"
#include "QtPrinters.h"
#include "RecordingWindowOps.h"
#include "TdsTestServer.h"
#include "TempFolder.h"
#include "catalogue/FileMD5.h"
#include "common/Error.h"
#include "common/TextLines.h"
#include "console/TForm1.h"
#include "session/connection/Connection.h"
#include "session/connection/Query.h"
#include "session/tracking/PatchLock.h"
#include "session/tracking/RunJournal.h"
#include "session/tracking/SessionReset.h"
#include "session/tracking/TrackingStore.h"

namespace qm {
namespace patchrun {

using test::RecordingWindowOps;
using test::TdsTestServer;
using test::TempFolder;

const QString kEquals(47, QChar(u'='));
// Stands for the statement that reads what is pending (its text is the tracking view's).
const QString kPendingRead = QStringLiteral("<pending read>");
// Stands for the round trip that writes the first script's journal row (it names the run's log).
const QString kJournalRow = QStringLiteral("<journal row>");
// Stands for the round trip that cleared the not-started mark of a row written ahead, which
// runs no longer send.
const QString kJournalStart = QStringLiteral("<journal start>");

struct ScriptRow {
    QString patchfile;
    QString md5;
};

// A session of the test's own, to read what the run left in the tracking tables.
class Observer {
public:
    explicit Observer(const TdsTestServer& server) {
        m_conn.HostName = server.host();
        m_conn.Security.encryption = Encryption::Optional;  // the server offers none
        m_conn.Port = server.port();
        m_conn.User = server.options().user;
        m_conn.Password = server.options().password;
        m_conn.connect();
    }

    std::vector<ScriptRow> scripts() {
        std::vector<ScriptRow> rows;
        open(QStringLiteral("select * from tQuillmark"));
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back({m_query.field(i, QStringLiteral("patchfile")).toString(),
                            m_query.field(i, QStringLiteral("md5")).toString()});
        }
        m_query.Close();
        return rows;
    }

    std::vector<int> versions() {
        return ints(QStringLiteral("select * from tPatchVer"), "patchver");
    }

    // One int column of every row a select returns.
    std::vector<int> ints(const QString& sql, const char* column) {
        std::vector<int> rows;
        open(sql);
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back(m_query.field(i, QString::fromUtf8(column)).toInt());
        }
        m_query.Close();
        return rows;
    }

    // One column of every row a select returns, as read.
    std::vector<QVariant> values(const QString& sql, const char* column) {
        std::vector<QVariant> rows;
        open(sql);
        for (int i = 0; i < m_query.RecordCount(); ++i) {
            rows.push_back(m_query.field(i, QString::fromUtf8(column)));
        }
        m_query.Close();
        return rows;
    }

    Connection& connection() { return m_conn; }

private:
    void open(const QString& sql) {
        m_query.clearSQL();
        m_query.addSQL(sql);
        m_query.Open();
    }

    Connection m_conn;
    Query m_query{m_conn};
};

class PatchRunTest : public test::FormFixture {
protected:
    PatchRunTest() : FormFixture({.loginResetsWindow = true}) {}

    // The messages logged since the last login, one per AddLog: the timestamp taken off, and
    // the lines of a message that spans several joined again with CR LF.
    QStringList messages() const {
        static const QRegularExpression stamp(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d -> "));
        QStringList out;
        const QStringList lines = memo1.lines();
        for (qsizetype i = memoStart; i < lines.size(); ++i) {
            QString line = lines[i];
            if (stamp.match(line).hasMatch() || out.isEmpty()) {
                out << line.remove(stamp);
            } else {
                out.last() += QStringLiteral("\r\n") + line;
            }
        }
        return out;
    }

    // The batches the server received since the last login, each without its final line break,
    // leaving out the statement the logout itself sends.
    QStringList runBatches() const {
        QStringList out;
        const QStringList all = server.batches();
        for (qsizetype i = runStart; i < all.size(); ++i) {
            const QString batch =
                QString(all[i]).remove(QRegularExpression(QStringLiteral("\\r\\n$")));
            if (batch == QStringLiteral("if @@trancount > 0 rollback")) {
                continue;
            }
            out << (batch.startsWith(QStringLiteral("select v.n, ")) ? kPendingRead
                    : batch.startsWith(
                          QStringLiteral("insert into [dbVantorel].[dbo].[tPatchJournal]"))
                        ? kJournalRow
                    : batch.startsWith(QStringLiteral(
                          "update [dbVantorel].[dbo].[tPatchJournal] set notstarted = null"))
                        ? kJournalStart
                        : batch);
        }
        return out;
    }

    qsizetype countOf(const QStringList& list, const QString& item) const {
        return std::count(list.begin(), list.end(), item);
    }

    QString path(const QString& set, const QString& name) const {
        return dir.path(set + QStringLiteral("/") + name);
    }

    QString lookup(const QString& name, const QString& md5) const {
        return QStringLiteral("select * from tQuillmark where patchfile = N'%1' and md5 = N'%2'")
            .arg(QString(name).replace(u'\'', QStringLiteral("''")), md5);
    }
    QString record(const QString& name, const QString& md5) const {
        return QStringLiteral(
                   "insert into [dbVantorel].[dbo].[tQuillmark] (patchfile, md5) values (N'%1', "
                   "N'%2')")
            .arg(QString(name).replace(u'\'', QStringLiteral("''")), md5);
    }
    // The round trip after a script that ran: the session restored and, with nothing left open,
    // the script recorded and its journal row closed; the next script's row may follow.
    QString restore(const QString& set, const QString& name, const QString& md5) const {
        return restoreSessionStatement(journal::recordAndCloseBlock(record(name, md5), set, name));
    }
    // Whether any batch sent the record of the script.
    static bool recorded(const QStringList& batches, const QString& record) {
        return std::any_of(batches.begin(), batches.end(),
                           [&](const QString& b) { return b.contains(record); });
    }
    static QString recordVersion(int v) {
        return QStringLiteral("insert into [dbVantorel].[dbo].[tPatchVer] (patchver) values (%1)")
            .arg(v);
    }
};

}  // namespace patchrun
}  // namespace qm
