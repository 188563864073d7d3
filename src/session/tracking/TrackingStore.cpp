/*
 * Creates and reads the tables that tell which scripts and which patch version a database has, and
 * writes the version. The statements run one after another through the shared m_query, each
 * clearing the text of the one before and closing the query when done. The reads name their tables
 * without a database, so the tracking database must be current, which switchToTrackingDatabase
 * sees to; the version insert names its table in full and does not depend on that.
 */
#include "session/tracking/TrackingStore.h"

#include <QDateTime>
#include <QLocale>
#include <QVariant>

#include "common/Error.h"
#include "common/TrackingDatabase.h"
#include "session/connection/Query.h"
#include "session/tracking/RunJournal.h"
#include "session/tracking/TrackingSql.h"

namespace qm {

// GO is a batch separator for the client side and no T-SQL statement, so whoever runs these lines
// has to split them there. The USE stands in a batch of its own ahead of the rest, so the tables,
// the journal's included, are created in the tracking database. Each CREATE TABLE is guarded by
// its table's name, which lets the script run on a database that has them.
QStringList TrackingStore::bootstrapScript() {
    // clang-format off
    return QStringList{
        QStringLiteral("USE [%1]").arg(trackingDatabase()),
        QStringLiteral("GO"),
        QString(),
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'tQuillmark')"),
        QStringLiteral("BEGIN"),
        QString(),
        QStringLiteral("   /****** Object:  Table [dbo].[tQuillmark]    Script Date: 10/02/2022 22:35:31 ******/"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QString(),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QString(),
        QStringLiteral("   CREATE TABLE [dbo].[tQuillmark]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchfile] [varchar](128) NULL,"),
        QStringLiteral("\t[md5] [varchar](50) NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QString(),
        QStringLiteral("   ALTER TABLE [dbo].[tQuillmark] ADD  CONSTRAINT [DF_tQuillmark1_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QString(),
        QStringLiteral("END"),
        QString(),
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'tPatchVer')"),
        QStringLiteral("BEGIN"),
        QString(),
        QStringLiteral("   /****** Object:  Table [dbo].[tPatchVer]    Script Date: 10/02/2022 22:35:31 ******/"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QString(),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QString(),
        QStringLiteral("   CREATE TABLE [dbo].[tPatchVer]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchver] [int] NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QString(),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QString(),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchVer] ADD  CONSTRAINT [DF_tPatchVer1_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QString(),
        QStringLiteral("END"),
        QString(),
    } + journal::bootstrapLines();
    // clang-format on
}

int32_t TrackingStore::readRecordedVersion() {
    m_query.clearSQL();
    // The newest row counts, not the highest number: after 12 and then 10 were recorded, the
    // answer is 10. An empty table gives 0.
    m_query.addSQL(QStringLiteral("select * from tPatchVer order by datahora desc"));
    m_query.Open();
    int32_t version = 0;
    if (!m_query.IsEmpty()) {
        const QVariant patchver = m_query.field(0, QStringLiteral("patchver"));
        version = patchver.isValid() ? patchver.toInt() : 0;
    }
    m_query.Close();
    return version;
}

namespace {

// Removes the time-zone designator ("t" runs outside quoted literals) from a time format:
// a datetime column has no zone, so printing the local zone would be wrong.
QString withoutZone(const QString& format) {
    // "HH:mm:ss t" becomes "HH:mm:ss": the t is skipped and the blank before it trimmed. The t of
    // a quoted word such as 'at' stays.
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'') {
            // A doubled quote, which stands for a literal one, flips the flag twice and so leaves
            // it as it was.
            quoted = !quoted;
        }
        if (!quoted && c == u't') {
            continue;
        }
        out.append(c);
    }
    return out.trimmed();
}

// Closes the query however the statement ends.
class CloseOnExit {
public:
    explicit CloseOnExit(Query& query) : m_query(query) {}
    // Also runs when Open or ExecSQL throws, so the next statement does not start on a query left
    // open.
    ~CloseOnExit() { m_query.Close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    Query& m_query;
};

}  // namespace

// Gives text for display in the system's locale, and an empty one for a missing time. A time of
// exactly 00:00:00 is taken as a date without a time, and the date stands alone; milliseconds are
// not looked at.
QString TrackingStore::recordedTimeText(const QVariant& datahora) {
    if (!datahora.isValid() || datahora.isNull()) {
        return QString();
    }
    const QDateTime at = datahora.toDateTime();
    const QLocale locale = QLocale::system();
    QString text = locale.toString(at.date(), QLocale::ShortFormat);
    const QTime time = at.time();
    if (time.hour() != 0 || time.minute() != 0 || time.second() != 0) {
        text += QChar(u' ') +
                locale.toString(time, withoutZone(locale.timeFormat(QLocale::LongFormat)));
    }
    return text;
}

TrackingStore::Lookup TrackingStore::lookupApplied(const QString& scriptName,
                                                   const QString& fingerprint) {
    m_query.clearSQL();
    // Name and fingerprint must both match, so a script whose content changed since it was
    // recorded comes back as not applied.
    m_query.addSQL(QStringLiteral("select * from tQuillmark where patchfile = ") +
                  textLiteral(scriptName) + QStringLiteral(" and md5 = ") +
                  textLiteral(fingerprint));
    // Set up before Open, so that a failing Open is covered too.
    CloseOnExit close(m_query);
    m_query.Open();
    Lookup lookup;
    lookup.applied = m_query.RecordCount() > 0;
    if (lookup.applied) {
        // Turned into text here, while the query is still open; the guard closes it on return.
        lookup.appliedAt = recordedTimeText(m_query.field(0, QStringLiteral("datahora")));
    }
    return lookup;
}

QString TrackingStore::switchStatement() {
    // The name goes in without brackets, so it has to be a regular identifier.
    return QStringLiteral("USE ") + trackingDatabase();
}

void TrackingStore::switchToTrackingDatabase() {
    execute(switchStatement());
}

QString TrackingStore::recordVersionStatement(int32_t patchVersion) {
    // Adds a row instead of updating one, and leaves datahora to its default, the time
    // readRecordedVersion sorts by.
    return QStringLiteral("insert into [%1].[dbo].[tPatchVer] (patchver) values (%2)")
        .arg(trackingDatabase(), QString::number(patchVersion));
}

void TrackingStore::recordVersion(int32_t patchVersion) {
    execute(recordVersionStatement(patchVersion));
}

// For statements that return no rows; the reads use Open instead.
void TrackingStore::execute(const QString& statement) {
    m_query.clearSQL();
    m_query.addSQL(statement);
    CloseOnExit close(m_query);
    m_query.ExecSQL();
}

}  // namespace qm
