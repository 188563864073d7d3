#include "runner/ScriptRunner.h"

#include <QCryptographicHash>

#include "common/DecodeCheck.h"
#include "common/TextFile.h"
#include "runner/BatchCutter.h"
#include "runner/BatchShape.h"
#include "runner/LineBreaks.h"
#include "runner/WireText.h"

namespace qm {

ScriptRunner::ScriptRunner(BatchExecutor* connection) : m_connection(connection) {}

void ScriptRunner::setScript(const QStringList& lines) {
    QByteArray text;
    for (const QString& line : lines) {
        text += line.toUtf8();
        text += "\r\n";
    }
    m_text = std::move(text);
    m_cut = false;
}

QStringList ScriptRunner::script() const {
    QStringList lines;
    for (const QByteArray& line : splitCrLfLines(m_text)) {
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

// The batches carry the file's characters as UTF-8: a file without a mark that is not UTF-8 was
// saved in the Windows code page and is decoded from it, so no accented byte reaches the client
// library, which would cut the batch there.
// Text that does not decode exactly is refused, as the pending view refuses it before a run: the
// same check, should the file have changed since.
void ScriptRunner::loadFromFile(const QString& path, const FolderBounds* within) {
    m_fingerprint.clear();
    m_sha256.clear();
    LoadedScript script;
    try {
        readScript(path, script, within, m_sha256Wanted);
    } catch (const Error&) {
        m_fingerprint = script.fingerprint;
        m_sha256 = script.sha256;
        throw;
    }
    adopt(std::move(script));
}

// Cut here too, so that nothing but the send stands between a script's start and its first batch.
void ScriptRunner::readScript(const QString& path, LoadedScript& into, const FolderBounds* within,
                              bool sha256) {
    // Decoded and joined in the buffer the file was read into, so a large script is held once.
    into = {};
    QByteArray bytes = within != nullptr ? readFileWithin(path, *within) : readWholeFile(path);
    into.fingerprint = QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
    if (sha256) {
        into.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    if (const std::optional<qint64> bad = firstUndecodableByte(bytes)) {
        throw Error(kind::Convert,
                    QStringLiteral("The text of \"%1\" cannot be decoded exactly: byte %2 does "
                                   "not follow the encoding its byte-order mark names")
                        .arg(path)
                        .arg(*bad));
    }
    QByteArray text = decodeToUtf8(std::move(bytes));
    joinLinesCrLfInPlace(text);
    into.batches = cutBatches(text);
    into.text = std::move(text);
}

void ScriptRunner::adopt(LoadedScript&& script) {
    m_fingerprint = std::move(script.fingerprint);
    m_sha256 = std::move(script.sha256);
    m_text = std::move(script.text);
    m_batches = std::move(script.batches);
    m_batchCount = m_batches.count();
    m_cut = true;
    script = {};
}

// The batch count stays: a report of the run still tells how many there were.
void ScriptRunner::dropText() {
    m_text.clear();
    m_text.squeeze();
    m_batches = BatchList();
    m_cut = false;
}

void ScriptRunner::run() {
    if (m_connection == nullptr) {
        throw Error(kind::Library, QStringLiteral("Connection is not assigned"));
    }
    m_sent = false;
    m_footprint = ScriptFootprint::Nothing;
    m_connection->followTransaction(false);
    m_connection->open();
    if (!m_cut) {
        m_batches = cutBatches(m_text);
        m_batchCount = m_batches.count();
        m_cut = true;
    }
    for (int index = 0; index < batchCount();) {
        if (!runBatch(index)) {
            return;
        }
    }
}

std::vector<QByteArray> ScriptRunner::batchesToSend() const {
    return scriptWireBatches(m_text);
}

int ScriptRunner::batchCount() const {
    return m_batchCount;
}

QByteArray ScriptRunner::batchText(int index) const {
    return m_batches.text(index);
}

namespace {

// The client library takes the batch as a C string and would drop everything after a NUL, so a
// batch holding one is never sent.
void refuseNulByte(const QByteArray& text) {
    const qsizetype nul = text.indexOf('\0');
    if (nul >= 0) {
        // The text is joined with CR LF, so every line before the NUL ends in exactly one LF.
        const qsizetype line = QByteArrayView(text).first(nul).count('\n') + 1;
        throw DatabaseError(
            QStringLiteral("Batch not sent: it holds a NUL byte at line %1.").arg(line));
    }
}

}  // namespace

// Returns false to end the run quietly; advances index unless the batch is to be tried again.
bool ScriptRunner::runBatch(int& index) {
    // Made in the buffer the batch was copied into: a large batch is held once.
    const QByteArray text = batchWireText(m_batches.text(index));
    ErrorAction action = ErrorAction::eaSkip;
    // Outside the batch's error handling: what the hook throws ends the run, as no failed batch.
    if (!m_sent && m_beforeFirstBatch && !text.contains('\0')) {
        m_beforeFirstBatch();
    }
    try {
        refuseNulByte(text);
        send(index, text);
    } catch (const CutBatchError& e) {
        // Logged and counted as a failed batch, but nothing may go on after it.
        if (m_onError) {
            ErrorAction ignored = ErrorAction::eaFail;
            m_onError(*this, index, e, ignored);
        }
        throw;
    } catch (const StopError&) {
        throw;
    } catch (const Error& e) {
        action = actionAfter(index, e);
    } catch (const std::exception& e) {
        action = actionAfter(index, DatabaseError(QString::fromLocal8Bit(e.what())));
    }
    if (action == ErrorAction::eaAbort) {
        return false;
    }
    if (action == ErrorAction::eaSkip) {
        ++index;
    }
    return true;
}

// A script's batch leaves in its wire text as made above; the program's own script is handed
// over as its own statements are, and the executor escapes it the same way.
void ScriptRunner::send(int index, const QByteArray& wire) {
    const bool first = !m_sent;
    const ScriptFootprint before = m_footprint;
    m_sent = true;
    noteShape(wire, first);
    try {
        if (m_ownStatements) {
            m_connection->execute(joinLinesCrLf(m_batches.text(index)));
        } else {
            m_connection->executeScriptBatch(wire);
        }
    } catch (const StopBeforeBatchError&) {
        m_sent = !first;
        m_footprint = before;
        throw;
    }
}

// Until a batch may have changed anything, each is looked at before it leaves, and from the
// script's first batch on the replies are followed: the server must confirm what the words say.
void ScriptRunner::noteShape(const QByteArray& text, bool first) {
    if (m_footprint != ScriptFootprint::Nothing) {
        return;
    }
    switch (batchShape(text)) {
        case BatchShape::SessionOptions:
            break;
        case BatchShape::OpensTransaction:
            m_footprint = ScriptFootprint::InTransaction;
            break;
        case BatchShape::Other:
            m_footprint = ScriptFootprint::Unknown;
            return;
    }
    if (first) {
        m_connection->followTransaction(true);
    }
}

// What the words said, as far as the replies the executor followed confirm it.
ScriptFootprint ScriptRunner::footprint() const {
    if (!m_sent || m_footprint == ScriptFootprint::Unknown) {
        return m_footprint;
    }
    const bool confirmed = m_connection != nullptr && (m_footprint == ScriptFootprint::InTransaction
                                                           ? m_connection->transactionUnbroken()
                                                           : m_connection->repliesQuiet());
    return confirmed ? m_footprint : ScriptFootprint::Unknown;
}

// Asks the handler what to do about a failed batch; eaFail ends the run with the error.
ErrorAction ScriptRunner::actionAfter(int index, const Error& error) {
    ErrorAction action = ErrorAction::eaFail;
    if (m_onError) {
        m_onError(*this, index, error, action);
    }
    if (action == ErrorAction::eaFail) {
        throw DatabaseError(error.message());
    }
    return action;
}

}  // namespace qm
