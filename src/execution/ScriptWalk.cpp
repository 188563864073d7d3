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

// The script at which a bound run stopped, not being what the plan binds; none when every script
// was.
std::optional<ScriptAtHand> PatchRun::runNodes() {
    const ServerMessages messages(m_c.conn, m_c.ops, m_c.observer);
    // However the run ends, no script stays held.
    struct DropAhead {
        ReadAhead& ahead;
        ~DropAhead() { ahead.clear(); }
    } dropAhead{m_ahead};
    const int count = m_c.catalogue.count();
    for (int i = 0; i < count; ++i) {
        stopIfRequested();
        m_c.ops.setProgressPosition(i + 1);
        if (m_c.catalogue.isSet(i)) {
            continue;
        }
        ScriptAtHand script = resolveScript(m_c.catalogue, m_c.AppDir, i);
        if (!runScriptNode(script)) {
            return script;
        }
    }
    return std::nullopt;
}

void PatchRun::showRunning(const ScriptAtHand& s) {
    m_c.ops.setStatusText(0, s.name);
    m_c.ops.setStatusText(1, QStringLiteral("Running"));
    m_c.ops.setServerMessage(QString());
    showErrorCount();
    m_c.ops.catchUp();
    if (m_c.observer != nullptr) {
        m_c.observer->scriptStarting(s.node);
    }
}

// False when the script read is not what the plan the run is bound to binds: nothing of it is
// sent, and the run stops. `s` comes back read: its fingerprints and why it could not be read.
bool PatchRun::runScriptNode(ScriptAtHand& s) {
    showRunning(s);
    m_running = s.node;
    if (const std::optional<ReadAhead::Skipped> skip = m_ahead.skipped(s, *m_decisions)) {
        m_running = -1;
        s = skip->script;
        if (const QString differs = notAsPlanned(s); !differs.isEmpty()) {
            m_c.log.AddLog(differs);
            return false;
        }
        logApplied(s, skip->lookup);
        return true;
    }
    if (!m_ahead.take(s, m_c.script)) {
        s.loadError = load(s.path);
    }
    s.md5 = m_c.script.loadedFingerprint();
    s.sha256 = m_c.script.loadedSha256();
    if (const QString differs = notAsPlanned(s); !differs.isEmpty()) {
        m_running = -1;
        m_c.log.AddLog(differs);
        return false;
    }
    // A file that could not be read at all has no fingerprint to look up: it is counted below.
    const TrackingStore::Lookup lookup = s.md5.isEmpty() ? TrackingStore::Lookup{} : applied(s);
    if (lookup.applied) {
        m_running = -1;
        closeUnusedRow(s.node);
        logApplied(s, lookup);
        return true;
    }
    runAndRecord(s);
    return true;
}

// The script not yet recorded: it runs (when it could be read), the next one is read ahead, and
// one round trip restores the session, records it and writes the next one's row.
void PatchRun::runAndRecord(const ScriptAtHand& s) {
    m_c.log.AddLog(s.path);
    const bool ran = s.loadError.isEmpty() ? run(s) : notRun(s.loadError);
    m_c.script.dropText();
    m_ahead.readAfter(s, ran ? s.md5 : QString(), *m_decisions, m_bound.has_value(),
                      [this](const ScriptAtHand& next) { return notAsPlanned(next).isEmpty(); });
    const std::optional<QVariant> at = restoredAndRecorded(
        s, ran, m_decisions->afterScript(aheadRow(), m_ahead.heldFingerprint()));
    m_running = -1;
    if (at) {
        m_decisions->noteRecorded(s.node, s.md5, *at);
    }
    if (m_c.observer != nullptr) {
        m_c.observer->scriptEnded(s.node, ran, at.has_value());
    }
    m_c.log.AddLog(separatorLine());
    m_c.log.AddLog(QString());
}

void PatchRun::logApplied(const ScriptAtHand& s, const TrackingStore::Lookup& lookup) {
    if (m_c.observer != nullptr) {
        m_c.observer->scriptAlreadyApplied(s.node);
    }
    m_c.log.AddLog(QString());
    m_c.log.AddLog(QStringLiteral("Patch: ") + s.name + QStringLiteral(" já executado em: ") +
                   lookup.appliedAt);
    m_c.log.AddLog(QString());
    m_c.log.AddLog(separatorLine());
}

// The script read ahead whose row the round trip after the current script writes; -1: none. A
// stop already asked ends the run before it, so it gets none.
int PatchRun::aheadRow() const {
    return m_c.stop.requested() ? -1 : m_ahead.riding();
}

// Asks the server only what the run's decisions cannot tell from the read and the run.
TrackingStore::Lookup PatchRun::applied(const ScriptAtHand& s) {
    if (const std::optional<TrackingStore::Lookup> known = m_decisions->applied(s.node, s.md5)) {
        return *known;
    }
    return m_c.tracking.lookupApplied(s.name, s.md5);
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
bool PatchRun::run(const ScriptAtHand& s) {
    // The journal's own round trip failing stops the run, as no failed batch of the script.
    bool journalFailed = false;
    m_c.script.setBeforeFirstBatch([&] {
        stopIfRequested();
        // Taken as written before it is sent: a round trip cut by a stop may have written it,
        // and a row closed that was never written costs nothing. Nothing is sent when the round
        // trip after the previous script wrote it.
        const QString start = m_decisions->startStatement(s.node, s.md5);
        m_decisions->started(s.node, s.md5);
        if (!start.isEmpty()) {
            try {
                m_c.conn.execute(start.toUtf8());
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
