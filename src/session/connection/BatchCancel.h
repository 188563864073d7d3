#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/SocketWait.h"
#include "session/connection/BatchWatch.h"
#include "session/connection/LibraryAttention.h"
#include "session/replies/Tds.h"

namespace qm {

// How a batch that was asked to be cancelled ended at the server.
enum class BatchEnd {
    Completed,  // the server had finished it before the attention: its reply ends in a final DONE
    Cut,        // the server stopped it: its reply ends in the attention's acknowledgement
    Unknown,    // no acknowledgement within the bound, or the connection was lost
};

// The cancel of one running batch. On a plain session the attention goes on the wire by itself,
// not through the client library, so the library reads the reply as it would any other and
// stops at its first final DONE: the batch's own when it completed (the acknowledgement then
// follows as a message of its own), the acknowledgement when the server cut it. On an encrypted
// session the library sends it (see LibraryAttention), reads on to the acknowledgement, and the
// decrypted reply tells the same. Not thread-safe: the thread that watches the batch uses it
// while the library thread reads.
class BatchCancel {
public:
    // `attention`: the session is encrypted and the library sends the attention; null on a
    // plain session, whose socket takes it. Once asked, the reply and its acknowledgement must
    // be in within `bound`. `version`: the TDS version the session speaks.
    BatchCancel(int socket, LibraryAttention* attention, std::chrono::milliseconds bound,
                tds::Version version);

    bool asked() const { return m_reason.has_value(); }
    BatchWatch::Cancel reason() const { return m_reason.value_or(BatchWatch::Cancel::None); }
    // Sends the attention, or has the library send it, and starts the bound.
    void ask(BatchWatch::Cancel reason);
    // The server left the reply bound pass without answering: the connection is dropped at
    // once, with no attention (nothing would answer it), and the end is unknown.
    void dropSilent();
    bool droppedSilent() const { return reason() == BatchWatch::Cancel::Silent; }
    // While the reply is read: wakes the reading thread until the library has the attention,
    // and drops the connection once the bound has passed.
    void follow();
    // After the library read the reply to its end: `quietFailure` when its last call failed
    // with no message from the server (how the library ends a reply on an acknowledgement),
    // `lost` when the connection is gone. Waits for a separate acknowledgement where needed.
    BatchEnd settle(bool quietFailure, bool lost);

private:
    bool takeAcknowledgement();
    BatchEnd settleEncrypted() const;

    int m_socket;
    LibraryAttention* m_attention;
    std::chrono::milliseconds m_bound;
    tds::Version m_version;
    std::optional<BatchWatch::Cancel> m_reason;
    bool m_attentionSent = false;
    bool m_dropped = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::unique_ptr<platform::SocketDuplicate> m_drop;
};

// Reads one reply message from the socket and tells whether it is an attention's
// acknowledgement: a DONE token with DONE_ATTN, alone. Waits at most until `deadline`.
bool readAttentionAcknowledgement(int socket, std::chrono::steady_clock::time_point deadline,
                                  tds::Version version);

}  // namespace qm
