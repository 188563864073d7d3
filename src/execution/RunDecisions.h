#pragma once

#include <QString>
#include <QVariant>
#include <map>
#include <optional>
#include <vector>

#include "session/tracking/RunJournal.h"
#include "session/tracking/TrackingStore.h"

namespace qm {

class CatalogueTree;
class TrackingView;
struct ScriptTracking;

// What a run itself recorded, by the first listed script of each name the server takes for one.
struct RunRecords {
    struct Record {
        QString when;
        int line = -1;  // the script node that recorded it
    };
    std::map<int, std::map<QString, Record>> byName;  // first line -> fingerprint -> record
    // A script the pending read did not cover was recorded: its name may be any line's.
    bool outsideView = false;
};

// What a patch run decides from the pending read and from what it did itself: which scripts it
// must not run again without the operator's word, whether a script is applied, which script runs
// next, and which journal rows each round trip opens and closes. It sends nothing: the run asks
// and sends the statements it is given.
class RunDecisions {
public:
    RunDecisions(const CatalogueTree& catalogue, const TrackingView& view, JournalIdentity who);

    // The script nodes interrupted before whose file, as it is now, was not recorded since: each
    // may have run in part, so none runs again without the operator's word.
    std::vector<int> needingRerun() const;
    // The same for one script node.
    bool needsRerun(int index) const;

    // What a lookup of the name and fingerprint would find now: the rows the read found, or a
    // row this run recorded under a name the server takes for this one. Nothing when the view
    // cannot tell (a file that changed since the read, a script the read did not cover): the
    // server is asked then.
    std::optional<TrackingStore::Lookup> applied(int index, const QString& fingerprint) const;
    // When the row the read found for the script was written, as the run logs it; nothing when
    // the read found none for the file as it was read.
    std::optional<QString> appliedAsRead(int index) const;
    // The script node whose record in this run a lookup of the name and fingerprint finds; -1
    // when none.
    int recordedBy(int index, const QString& fingerprint) const;
    // The script was recorded by this run at the server's time `at`.
    void noteRecorded(int index, const QString& fingerprint, const QVariant& at);

    // What applied() says of a script read ahead while the record of `recording` (the current
    // script `current`'s fingerprint; empty when it is not recorded) has yet to come back: nothing
    // when that record decides it (a script the server takes for the current one, with the same
    // fingerprint) or the view cannot tell.
    std::optional<TrackingStore::Lookup> appliedAhead(int index, const QString& fingerprint,
                                                      int current, const QString& recording) const;
    // What the read ahead makes of a script after `current`, from appliedAhead: Applied, the walk
    // goes on past it; Rides, it runs next and its row goes in the round trip that records
    // `current`; Waits, it is looked at after that round trip's reply, its row not written ahead.
    enum class Ahead { Applied, Rides, Waits };
    Ahead ahead(int index, const QString& fingerprint, int current, const QString& recording) const;

    // The journal. The round trip just before the script's first batch: nothing when the
    // script's row was written by the round trip after the previous script; else it opens the
    // script's row (closing a row written for another that did not start).
    QString startStatement(int index, const QString& fingerprint) const;
    // The script's first batch leaves now.
    void started(int index, const QString& fingerprint);
    // The first batch did not leave after all (a stop seen just before it).
    void notStarted() { m_openRow.started = false; }
    // The close of a row written for a script that turned out not to run; empty when there is
    // none for it.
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
    // nothing of the script reached the server, and the row of the script read ahead that runs
    // next (`next`, -1: none), written as started: its first batch follows that round trip's
    // reply with nothing in between but the send. The row is then taken as written, its script
    // as not started until its first batch leaves.
    QString afterScript(int next = -1, const QString& nextFingerprint = QString());

    // The journal's name for the script node with this fingerprint.
    JournalScript script(int index, const QString& fingerprint) const;

private:
    const RunRecords::Record* record(int index, const QString& fingerprint) const;

    const CatalogueTree& m_catalogue;
    const TrackingView& m_view;
    JournalIdentity m_who;
    RunRecords m_recorded;
    // The journal row this run holds open: its script's flat index (-1: none) and names, and
    // whether a batch of the script has left.
    struct OpenRow {
        int index = -1;
        JournalScript script;
        bool started = false;
    } m_openRow;
};

}  // namespace qm
