#include "execution/PatchRun.h"

#include <optional>

#include "common/DiskPath.h"
#include "session/connection/Connection.h"

namespace qm {

namespace {

// A server's text on one line of a status bar or a terminal: line breaks, control and format
// characters (escape sequences, direction overrides) become spaces.
QString oneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph) {
            c = u' ';
        }
    }
    return line.simplified();
}

// While the run's scripts run, the server's newest message is shown; once they end, none.
class ServerMessages {
public:
    ServerMessages(Connection& conn, WindowOps& ops, PatchRunObserver* observer)
        : m_conn(conn), m_ops(ops) {
        conn.setLiveMessageHook([&ops, observer](const QString& text) {
            const QString line = oneLine(text);
            ops.setServerMessage(line);
            if (observer != nullptr) {
                observer->serverMessage(line);
            }
        });
    }
    ~ServerMessages() {
        m_conn.setLiveMessageHook(nullptr);
        m_ops.setServerMessage(QString());
    }
    ServerMessages(const ServerMessages&) = delete;
    ServerMessages& operator=(const ServerMessages&) = delete;

private:
    Connection& m_conn;
    WindowOps& m_ops;
};

}  // namespace

// The script node at which a bound run stopped, not being what the plan binds; -1 when every
// script was.
int PatchRun::runNodes() {
    const ServerMessages messages(m_c.DBConn, m_c.ops, m_c.observer);
    // However the run ends, no script stays held.
    struct DropAhead {
        Ahead& ahead;
        ~DropAhead() { ahead = {}; }
    } dropAhead{m_ahead};
    const int count = m_c.tv.count();
    for (int i = 0; i < count; ++i) {
        stopIfRequested();
        m_c.ops.setProgressPosition(i + 1);
        if (!m_c.tv.isSet(i) && !runScriptNode(i)) {
            return i;
        }
    }
    return -1;
}

// False when the script read is not what the plan the run is bound to binds: nothing of it is
// sent, and the run stops.
bool PatchRun::runScriptNode(int index) {
    const QString name = m_c.tv.node(index).text;
    const QString path = m_c.tv.scriptPath(m_c.AppDir, index);

    m_c.ops.setStatusText(0, name);
    m_c.ops.setStatusText(1, QStringLiteral("Running"));
    m_c.ops.setServerMessage(QString());
    showErrorCount();
    m_c.ops.catchUp();

    if (m_c.observer != nullptr) {
        m_c.observer->scriptStarting(index);
    }
    m_running = index;
    if (const std::optional<SkippedAhead> skip = skippedAhead(index)) {
        if (const QString differs = notAsPlanned(index, skip->md5, skip->sha256, QString());
            !differs.isEmpty()) {
            m_running = -1;
            m_c.log.AddLog(differs);
            return false;
        }
        m_running = -1;
        logApplied(index, skip->lookup);
        return true;
    }
    const QString loadError = takeAhead(index) ? m_ahead.error : load(path);
    m_ahead.error.clear();
    if (const QString differs = notAsPlanned(index, loadError); !differs.isEmpty()) {
        m_running = -1;
        m_c.log.AddLog(differs);
        return false;
    }
    const QString fingerprint = m_c.script.loadedFingerprint();
    // A file that could not be read at all has no fingerprint to look up: it is counted below.
    const TrackingStore::Lookup lookup =
        fingerprint.isEmpty() ? TrackingStore::Lookup{} : applied(index, fingerprint);
    if (lookup.applied) {
        m_running = -1;
        closeUnusedRow(index);
        logApplied(index, lookup);
        return true;
    }

    m_c.log.AddLog(path);
    const bool ran = loadError.isEmpty() ? run(index, fingerprint) : notRun(loadError);
    m_c.script.dropText();
    readAhead(index, ran ? fingerprint : QString());
    const std::optional<QVariant> at = restoredAndRecorded(
        index, fingerprint, ran, m_decisions->afterScript(aheadRow(), m_ahead.script.fingerprint));
    m_running = -1;
    if (at) {
        m_decisions->noteRecorded(index, fingerprint, *at);
    }
    if (m_c.observer != nullptr) {
        m_c.observer->scriptEnded(index, ran, at.has_value());
    }
    m_c.log.AddLog(separatorLine());
    m_c.log.AddLog(QString());
    return true;
}

void PatchRun::logApplied(int index, const TrackingStore::Lookup& lookup) {
    if (m_c.observer != nullptr) {
        m_c.observer->scriptAlreadyApplied(index);
    }
    m_c.log.AddLog(QString());
    m_c.log.AddLog(QStringLiteral("Patch: ") + m_c.tv.node(index).text +
                   QStringLiteral(" já executado em: ") + lookup.appliedAt);
    m_c.log.AddLog(QString());
    m_c.log.AddLog(separatorLine());
}

// The scripts after the one that just ran are read before the round trip that records it, up
// to the first that is not known to be applied; only that one is kept. Whether it runs is
// decided now, so that the round trip writes its journal row and nothing but the send stands
// between the reply and its first batch. A script that cannot be read, or whose fate the
// record under way decides (or the view cannot tell), gets no row: it is looked at as the first
// script of a run is, after the reply.
void PatchRun::readAhead(int current, const QString& recording) {
    m_ahead = {};
    for (int j = current + 1; j < m_c.tv.count(); ++j) {
        if (m_c.tv.isSet(j)) {
            continue;
        }
        LoadedScript script;
        QString error;
        try {
            // Read as load() reads: never through a link, never outside the program folder.
            const FolderBounds folder(m_c.AppDir);
            ScriptRunner::readScript(m_c.tv.scriptPath(m_c.AppDir, j), script, &folder,
                                     m_bound.has_value());
        } catch (const Error& e) {
            error = e.text();
        } catch (const std::exception& e) {
            error = kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
        }
        const RunDecisions::Ahead ahead =
            error.isEmpty() ? m_decisions->ahead(j, script.fingerprint, current, recording)
                            : RunDecisions::Ahead::Waits;
        if (ahead == RunDecisions::Ahead::Applied) {
            m_ahead.skipped.emplace(j, std::make_pair(script.fingerprint, script.sha256));
            continue;
        }
        m_ahead.index = j;
        // A script not as the plan binds gets no row: the run stops before it.
        m_ahead.runs = ahead == RunDecisions::Ahead::Rides &&
                       notAsPlanned(j, script.fingerprint, script.sha256, QString()).isEmpty();
        m_ahead.error = error;
        m_ahead.script = std::move(script);
        return;
    }
}

// The script read ahead whose row the round trip after the current script writes; -1: none. A
// stop already asked ends the run before it, so it gets none.
int PatchRun::aheadRow() const {
    return m_ahead.runs && !m_c.stop.requested() ? m_ahead.index : -1;
}

// A script read ahead and found applied: what the view says of it now.
std::optional<PatchRun::SkippedAhead> PatchRun::skippedAhead(int index) {
    const auto found = m_ahead.skipped.find(index);
    if (found == m_ahead.skipped.end()) {
        return std::nullopt;
    }
    const auto [md5, sha256] = found->second;
    m_ahead.skipped.erase(found);
    const std::optional<TrackingStore::Lookup> known = m_decisions->applied(index, md5);
    if (!known || !known->applied) {
        return std::nullopt;
    }
    return SkippedAhead{*known, md5, sha256};
}

// The script read ahead becomes the runner's; false when it is not this one (the file is read
// now).
bool PatchRun::takeAhead(int index) {
    if (m_ahead.index != index) {
        return false;
    }
    m_c.script.adopt(std::move(m_ahead.script));
    m_ahead.index = -1;
    m_ahead.runs = false;
    return true;
}

// Asks the server only what the run's decisions cannot tell from the read and the run.
TrackingStore::Lookup PatchRun::applied(int index, const QString& fingerprint) {
    if (const std::optional<TrackingStore::Lookup> known =
            m_decisions->applied(index, fingerprint)) {
        return *known;
    }
    return m_c.tracking.lookupApplied(m_c.tv.node(index).text, fingerprint);
}

// The file is read once: the bytes whose fingerprint is looked up are the bytes that run. The
// error text when it cannot be read or its text does not decode, logged if the script would run.
QString PatchRun::load(const QString& path) {
    try {
        // Never through a link, never outside the program folder, checked on the file opened.
        const FolderBounds folder(m_c.AppDir);
        m_c.script.setSha256Wanted(m_bound.has_value());
        m_c.script.loadFromFile(path, &folder);
        return QString();
    } catch (const Error& e) {
        return e.text();
    } catch (const std::exception& e) {
        return kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
    }
}

// Runs the loaded script. Its journal row was written by the round trip after the previous
// script, or is written in a round trip of its own just before the first batch leaves (the first
// script of the run, one whose fate that round trip's reply decided): a stop that ends the
// script before its first batch closes the row in the stop's own round trip.
bool PatchRun::run(int index, const QString& fingerprint) {
    // The journal's own round trip failing stops the run, as no failed batch of the script.
    bool journalFailed = false;
    m_c.script.setBeforeFirstBatch([&] {
        stopIfRequested();
        // Taken as written before it is sent: a round trip cut by a stop may have written it,
        // and a row closed that was never written costs nothing. Nothing is sent when the round
        // trip after the previous script wrote it.
        const QString start = m_decisions->startStatement(index, fingerprint);
        m_decisions->started(index, fingerprint);
        if (!start.isEmpty()) {
            try {
                m_c.DBConn.execute(start.toUtf8());
            } catch (const Error&) {
                journalFailed = true;
                throw;
            }
        }
    });
    struct Unhook {
        ScriptRunner& script;
        ~Unhook() { script.setBeforeFirstBatch({}); }
    } unhook{m_c.script};
    try {
        m_c.script.run();
        return true;
    } catch (const StopError&) {
        if (!m_c.script.anyBatchSent()) {
            m_decisions->notStarted();
        }
        throw;
    } catch (const Error& e) {
        if (journalFailed) {
            throw;
        }
        return notRun(e.text());
    } catch (const std::exception& e) {
        return notRun(kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what()));
    }
}

// A script that could not be loaded, or whose run could not start, has not run: it is counted
// and left unrecorded so that the next run tries it again.
bool PatchRun::notRun(const QString& error) {
    m_c.log.AddLog(error);
    ++m_c.ErrorCount;
    return false;
}

}  // namespace qm
