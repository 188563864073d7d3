#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "common/Error.h"
#include "runner/BatchExecutor.h"
#include "runner/BatchList.h"

namespace qm {

class FolderBounds;

enum class ErrorAction { eaFail, eaAbort, eaSkip, eaRetry };

// What the batches a run sent may have left in the database, as far as the runner can tell.
enum class ScriptFootprint {
    Nothing,        // none was sent, or only the session's options were set
    InTransaction,  // all else it sent ran inside one transaction, still open at the server
    Unknown,
};

class ScriptRunner;

// A script file read, decoded and cut at GO, ready to run: held apart from the runner so that the
// next script can be read while the runner still answers for the one that just ran.
struct LoadedScript {
    QString fingerprint;  // the MD5 of the bytes read; empty when the file could not be read
    QString sha256;       // their SHA-256, when it was asked for
    QByteArray text;      // the decoded text, lines joined with CR LF
    BatchList batches;
};

// Processor, StatementIndex, E, ErrorHandleAction
using ScriptErrorHandler = std::function<void(ScriptRunner& processor, int statementIndex,
                                              const Error& e, ErrorAction& errorHandleAction)>;

// Cuts a script into batches at GO and has the executor run them one after another.
class ScriptRunner {
public:
    explicit ScriptRunner(BatchExecutor* connection = nullptr);

    // Settings
    void setConnection(BatchExecutor* connection) { m_connection = connection; }
    void setOnError(ScriptErrorHandler handler) { m_onError = std::move(handler); }
    // The program's own script (the tracking tables' bootstrap): its batches go out as the
    // executor's own statements, which no stop request or batch time-out watches.
    void setOwnStatements(bool own) { m_ownStatements = own; }

    // Script: lines joined with CR LF, every line followed by CR LF. Kept as UTF-8 bytes.
    void setScript(const QStringList& lines);
    QStringList script() const;
    const QByteArray& scriptText() const { return m_text; }
    // Replaces the script with the lines of a text file (UTF-8 mark dropped, UTF-16 decoded,
    // unmarked text that is not UTF-8 decoded from Windows-1252). Throws the EConvertError when
    // the text does not decode exactly (DecodeCheck), naming the offset. With `within`, the file
    // is opened as readFileWithin opens it: never through a link, never outside that folder.
    void loadFromFile(const QString& path, const FolderBounds* within = nullptr);
    // The same into a script held apart; `into.fingerprint` (and with `sha256` its SHA-256) is
    // set once the file is read, also when its text then fails the decoding check.
    static void readScript(const QString& path, LoadedScript& into,
                           const FolderBounds* within = nullptr, bool sha256 = false);
    // Makes a script read apart the one that runs next.
    void adopt(LoadedScript&& script);
    // Lets go of the script's text once it ran; what its run did stays known.
    void dropText();
    // The MD5 of the bytes the last loadFromFile read, as FileMD5 writes it: the fingerprint of
    // exactly the text that runs. Empty when the file could not be read.
    const QString& loadedFingerprint() const { return m_fingerprint; }
    // The SHA-256 of the same bytes, 64 lower-case hexadecimal digits, when asked for before
    // the load (a run bound to a plan, the plan itself: it costs more than the MD5); empty
    // otherwise and when the file could not be read.
    void setSha256Wanted(bool wanted) { m_sha256Wanted = wanted; }
    const QString& loadedSha256() const { return m_sha256; }
    // Called once per run, just before its first batch leaves; an exception from it ends the
    // run before anything is sent.
    void setBeforeFirstBatch(std::function<void()> hook) { m_beforeFirstBatch = std::move(hook); }
    // Whether a batch of the last run was handed to the server.
    bool anyBatchSent() const { return m_sent; }
    // What the last run's batches may have left: "nothing" when they only set the session's
    // options, "in transaction" when the first that could change anything opened a transaction;
    // either only when the executor vouches that the server's replies since the first batch
    // agree (no work before the transaction's begin, no end of it).
    ScriptFootprint footprint() const;

    // Runs the script; throws DatabaseError when the handler leaves eaFail (or there is none).
    // A StopError from the connection ends the run at once and reaches the caller as it is; a
    // CutBatchError goes to the handler first, as a failed batch would.
    // A batch holding a NUL byte is not sent; it fails like a batch the server refused.
    void run();

    // The batches run() would send for the script as it is now, in order, byte for byte
    // (scriptWireBatches).
    std::vector<QByteArray> batchesToSend() const;

    // Run state of the last run.
    int batchCount() const;
    QByteArray batchText(int index) const;

private:
    // Runs the batch at index and moves index on as the error action says; false ends the run.
    bool runBatch(int& index);
    void send(int index, const QByteArray& wire);
    void noteShape(const QByteArray& text, bool first);
    ErrorAction actionAfter(int index, const Error& error);

    BatchExecutor* m_connection = nullptr;
    ScriptErrorHandler m_onError;
    bool m_ownStatements = false;
    std::function<void()> m_beforeFirstBatch;
    bool m_sent = false;
    ScriptFootprint m_footprint = ScriptFootprint::Nothing;
    QString m_fingerprint;
    QString m_sha256;
    bool m_sha256Wanted = false;
    QByteArray m_text;
    BatchList m_batches;   // the batches that ended at a GO, then the tail if any
    bool m_cut = false;    // m_batches are those of m_text
    int m_batchCount = 0;  // of the last cut, also once its text was let go
};

}  // namespace qm
