/*
 * Builds the T-SQL that creates the run journal table, opens a row for a script and closes rows
 * again; it returns text and sends nothing itself. A row counts as open while its closed column is
 * null: the opening insert leaves that column out, and the closing texts fill it with the server's
 * clock. The updates share one where clause, which picks the open rows of a set and script name,
 * and the narrower closing appends further conditions to it. Outside values go through
 * textLiteral, so quotes in a file or account name stay data.
 */
#include "session/tracking/RunJournal.h"

#include "common/TrackingDatabase.h"
#include "session/tracking/TrackingSql.h"

namespace qm::journal {

namespace {

// Named in full, so the statements reach the journal whichever database is current.
const QString kTable = QStringLiteral("[%1].[dbo].[tPatchJournal]").arg(trackingDatabase());

QString literal(const QString& value) {
    return textLiteral(value);
}

}  // namespace

// The lines name the table without a database, so the tracking database has to be current when
// they run; TrackingStore::bootstrapScript puts them after its own USE. Running them again changes
// nothing: the table is made when its name is missing, and COL_LENGTH gives null just for a column
// that is not there. A column added later needs both its place in the CREATE TABLE and its own
// guarded ALTER, or older tables go without it.
QStringList bootstrapLines() {
    // clang-format off
    return {
        QStringLiteral("IF NOT EXISTS (SELECT * FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = N'tPatchJournal')"),
        QStringLiteral("BEGIN"),
        QStringLiteral("   SET ANSI_NULLS ON"),
        QStringLiteral("   SET QUOTED_IDENTIFIER ON"),
        QStringLiteral("   SET ANSI_PADDING ON"),
        QStringLiteral("   CREATE TABLE [dbo].[tPatchJournal]("),
        QStringLiteral("\t[id] [int] IDENTITY(1,1) NOT NULL,"),
        QStringLiteral("\t[patchfile] [varchar](128) NULL,"),
        QStringLiteral("\t[md5] [varchar](50) NULL,"),
        QStringLiteral("\t[datahora] [datetime] NULL,"),
        QStringLiteral("\t[workstation] [nvarchar](128) NULL,"),
        QStringLiteral("\t[account] [nvarchar](128) NULL,"),
        QStringLiteral("\t[logfile] [nvarchar](400) NULL,"),
        QStringLiteral("\t[closed] [datetime] NULL,"),
        QStringLiteral("\t[resolvedby] [nvarchar](260) NULL,"),
        QStringLiteral("\t[patchset] [nvarchar](260) NULL,"),
        QStringLiteral("\t[notstarted] [bit] NULL"),
        QStringLiteral("   ) ON [PRIMARY]"),
        QStringLiteral("   SET ANSI_PADDING OFF"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD  CONSTRAINT [DF_tPatchJournal_datahora]  DEFAULT (getdate()) FOR [datahora]"),
        QStringLiteral("END"),
        QStringLiteral("IF COL_LENGTH(N'dbo.tPatchJournal', N'patchset') IS NULL"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD [patchset] [nvarchar](260) NULL"),
        QStringLiteral("IF COL_LENGTH(N'dbo.tPatchJournal', N'notstarted') IS NULL"),
        QStringLiteral("   ALTER TABLE [dbo].[tPatchJournal] ADD [notstarted] [bit] NULL"),
        QString(),
    };
    // clang-format on
}

QString openStatement(const JournalScript& script, const JournalIdentity& who) {
    // The column list leaves out datahora, which the default constraint fills with getdate(), and
    // closed, whose null is what makes the row open.
    return QStringLiteral("insert into ") + kTable +
           QStringLiteral(" (patchset, patchfile, md5, workstation, account, logfile) values (") +
           literal(script.set) + QStringLiteral(", ") + literal(script.name) +
           QStringLiteral(", ") + literal(script.fingerprint) + QStringLiteral(", ") +
           literal(who.workstation) + QStringLiteral(", ") + literal(who.account) +
           QStringLiteral(", ") + literal(who.logFile) + QStringLiteral(")");
}

namespace {

// The conditions that pick the row this run wrote for the script.
QString ownRow(const JournalScript& script, const JournalIdentity& who) {
    // Begins with "and" because it is appended to the where clause openRows has started.
    return QStringLiteral(" and md5 = ") + literal(script.fingerprint) +
           QStringLiteral(" and workstation = ") + literal(who.workstation) +
           QStringLiteral(" and account = ") + literal(who.account) +
           QStringLiteral(" and logfile = ") + literal(who.logFile);
}

// The open rows of the set and name; a row without a set was written before sets were kept.
QString openRows(const QString& set, const QString& scriptName) {
    // The parentheses matter, since "and" binds tighter than "or": without them the update would
    // also reach open rows without a set of other scripts, and rows of this script already closed.
    // The test on closed keeps the closing time a row already has.
    return QStringLiteral(" where patchfile = ") + literal(scriptName) +
           QStringLiteral(" and (patchset = ") + literal(set) +
           QStringLiteral(" or patchset is null) and closed is null");
}

}  // namespace

QString closeStatement(const QString& set, const QString& scriptName) {
    return QStringLiteral("update ") + kTable + QStringLiteral(" set closed = getdate()") +
           openRows(set, scriptName);
}

QString closeOwnStatement(const JournalScript& script, const JournalIdentity& who) {
    // Works because closeStatement ends in its where clause; anything put after that clause would
    // break the appended conditions. Open rows with another fingerprint, workstation, account or
    // log file stay pending.
    return closeStatement(script.set, script.name) + ownRow(script, who);
}

QString recordAndCloseBlock(const QString& recordStatement, const QString& set,
                            const QString& scriptName) {
    // An "if" in T-SQL governs one statement. Without begin and end, the update would close the
    // rows even where the condition had skipped the record.
    return QStringLiteral("begin\r\n") + recordStatement + QStringLiteral("\r\n") +
           closeStatement(set, scriptName) + QStringLiteral("\r\nend");
}

QString resolveStatement(const JournalScript& script, const QString& resolvedBy) {
    // Two statements, and the record is inserted even when no open row matches. Filling resolvedby
    // sets these rows apart from those closeStatement closes, where it stays null.
    return recordScriptStatement(script.name, script.fingerprint) + QStringLiteral("\r\nupdate ") +
           kTable + QStringLiteral(" set closed = getdate(), resolvedby = ") + literal(resolvedBy) +
           openRows(script.set, script.name);
}

QString baselineStatement(const JournalScript& script, const JournalIdentity& who,
                          const QString& resolvedBy) {
    // The journal row gets its closed time in the insert itself, so openRows does not pick it up
    // and the script does not show as interrupted.
    return recordScriptStatement(script.name, script.fingerprint) +
           QStringLiteral("\r\ninsert into ") + kTable +
           QStringLiteral(
               " (patchset, patchfile, md5, workstation, account, logfile, closed, resolvedby) "
               "values (") +
           literal(script.set) + QStringLiteral(", ") + literal(script.name) +
           QStringLiteral(", ") + literal(script.fingerprint) + QStringLiteral(", ") +
           literal(who.workstation) + QStringLiteral(", ") + literal(who.account) +
           QStringLiteral(", ") + literal(who.logFile) + QStringLiteral(", getdate(), ") +
           literal(resolvedBy) + QStringLiteral(")");
}

}  // namespace qm::journal
