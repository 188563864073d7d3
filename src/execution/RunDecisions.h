#pragma once

#include <QString>
#include <QVariant>
#include <map>
#include <optional>
#include <vector>

#include "session/RunJournal.h"
#include "session/TrackingStore.h"

namespace qm {

class CatalogueTree;
class TrackingView;
struct ScriptTracking;

// What a run itself recorded, by the first listed script of each name the server takes for one.
struct RunRecords {
    std::map<int, std::map<QString, QString>> byName;  // first line -> fingerprint -> when
    // A script the pending read did not cover was recorded: its name may be any line's.
    bool outsideView = false;
};

// What a patch run decides from the pending read and from what it did itself: which scripts it
// must not run again without the operator's word, whether a script is applied, which script runs
// next, and which journal rows each round trip opens and closes. It sends nothing: the run asks
// and sends the statements it is given.
class RunDecisions {
public:
    RunDecisions(const CatalogueTree& tv, const TrackingView& view, JournalIdentity who);

    // The script nodes interrupted before whose file, as it is now, was not recorded since: each
    // may have run in part, so none runs again without the operator's word.
    std::vector<int> needingRerun() const;

    // What a lookup of the name and fingerprint would find now: the rows the read found, or a
    // row this run recorded under a name the server takes for this one. Nothing when the view
    // cannot tell (a file that changed since the read, a script the read did not cover): the
    // server is asked then.
    std::optional<TrackingStore::Lookup> applied(int index, const QString& fingerprint) const;
    // The script was recorded by this run at the server's time `at`.
    void noteRecorded(int index, const QString& fingerprint, const QVariant& at);

    // The next script node the view says will run; -1 when there is none or the view cannot
    // tell. `recording` is the fingerprint whose record rides in the current round trip (empty
    // when the script is not recorded).
    int nextToRun(int index, const QString& recording) const;

    // The journal. The round trip just before the script's first batch: it clears the mark of
    // the row written ahead for the script, or opens the script's row (closing a row written
    // ahead for another that did not start).
    QString startStatement(int index, const QString& fingerprint) const;
    // That round trip came back: the script's first batch leaves now.
    void started(int index, const QString& fingerprint);
    // The first batch did not leave after all (a stop seen just before it).
    void notStarted() { m_openRow.started = false; }
    // The close of a row written ahead for a script that turned out not to run; empty when
    // there is none for it.
    QString unusedRowClose(int index) const;
    // The close of the open row when its script has not started; empty when there is none.
    QString unstartedRowClose() const;
    // The close of the open row when its script has started; empty when there is none. For a
    // script of which nothing stays in the database.
    QString startedRowClose() const;
    // The close of the row this run wrote for the script, once the round trip after the script
    // has moved on to the next.
    QString ownRowClose(int index, const QString& fingerprint) const;
    // The script node of the open row; -1 when there is none.
    int openRowIndex() const { return m_openRow.index; }
    // The row's close was sent (or the row is left to the next run).
    void rowClosed() { m_openRow = {}; }
    // What the round trip after a script adds to the journal: the close of the open row when
    // nothing of the script reached the server, and the next script's row written ahead, which
    // is then taken as written.
    QString afterScript(int index, const QString& fingerprint, bool ran);

    // The journal's name for the script node with this fingerprint.
    JournalScript script(int index, const QString& fingerprint) const;

private:
    bool recordedByThisRun(const ScriptTracking& t) const;

    const CatalogueTree& m_tv;
    const TrackingView& m_view;
    JournalIdentity m_who;
    RunRecords m_recorded;
    // The journal row this run holds open: its script's flat index (-1: none) and names,
    // whether it was written ahead (marked not started) and whether the script has started.
    struct OpenRow {
        int index = -1;
        JournalScript script;
        bool ahead = false;
        bool started = false;
    } m_openRow;
};

}  // namespace qm
