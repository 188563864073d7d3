#pragma once

#include <QString>
#include <QStringList>

namespace qm {

// Who runs a script and where the run's log goes, as a journal row keeps them.
struct JournalIdentity {
    QString workstation;
    QString account;
    QString logFile;
};

// The listed script a journal row is written for: its set, its name and the fingerprint of the
// content that runs.
struct JournalScript {
    QString set;
    QString name;
    QString fingerprint;
};

// The run journal tPatchJournal in dbVantorel: a row is opened before a script's first batch
// and closed with the script's record, so a script whose run ended in between (connection lost,
// process killed, stop, left-open transaction) stays visible as interrupted until a person
// decides. A row names the set as well as the script, since sets restart their numbering; rows
// of a table made before the set column was added have none and stand for every set. Only
// statement texts live here; the run sends them inside round trips it makes anyway.
namespace journal {

// The bootstrap lines that create the table when it is missing and add the columns a table made
// by an earlier release lacks.
QStringList bootstrapLines();

// Opens a row for the script, as started. (Rows an earlier release wrote ahead carry the mark
// notstarted = 1: nothing of their script reached the server.)
QString openStatement(const JournalScript& script, const JournalIdentity& who);
// Closes every open row of the script's set and name (and those without a set): the script is
// recorded now, so no earlier interruption of it is pending any more.
QString closeStatement(const QString& set, const QString& scriptName);
// Closes the row this run opened for a script of which nothing reached the server.
QString closeOwnStatement(const JournalScript& script, const JournalIdentity& who);
// The record and the closing as one block, for "if @@trancount = 0".
QString recordAndCloseBlock(const QString& recordStatement, const QString& set,
                            const QString& scriptName);
// Marks an interrupted script as applied by hand: the record a run would write with the given
// fingerprint, every open row of the set and name closed with who did it.
QString resolveStatement(const JournalScript& script, const QString& resolvedBy);

// Records a script as applied without running it (a database that already holds it): the record
// a run would write, and a journal row closed at once with who did it.
QString baselineStatement(const JournalScript& script, const JournalIdentity& who,
                          const QString& resolvedBy);

}  // namespace journal
}  // namespace qm
