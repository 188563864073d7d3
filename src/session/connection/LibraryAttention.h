#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/ThreadWake.h"
#include "platform/TlsReadTap.h"
#include "session/library/DbApi.h"
#include "session/replies/ReplyFraming.h"

namespace qm {

class DbLibrary;

// The attention for a batch on an encrypted session. Only the client library can put it into
// its TLS stream, and only the thread reading the reply may call the library meanwhile, so it
// is asked for here from any thread and sent by the reading thread at its first safe point:
// before the library reads, when its wait has found nothing for a second (its interrupt check,
// which the asking thread brings forward where it can), or between two calls. The library then
// reads on to the acknowledgement; the decrypted reply is followed meanwhile, and how it ended
// tells a batch the server completed from one it cut.
class LibraryAttention final : public platform::TlsReadObserver {
public:
    // `version`: the TDS version the session speaks.
    LibraryAttention(const DbLibrary& library, DBPROCESS* dbproc, tds::Version version);

    // Any thread. Once asked, the reading thread is woken until the attention is out.
    void ask();
    void wakeReader() const;

    // The reading thread only.
    void atSafePoint() noexcept;
    // The attention was handed to the library (which drops it if the reply had already ended).
    bool handedOver() const { return m_handedOver; }
    const ReplyFraming& reply() const { return m_reply; }

    void beforeRead() noexcept override { atSafePoint(); }
    void decrypted(const unsigned char* data, std::size_t size) noexcept override {
        m_reply.feed(data, size);
    }

    // Installed on every session: the library's interrupt check and handler, which act for the
    // attention being read on the calling thread, if any.
    static int checkInterrupt(void* dbproc);
    static int handleInterrupt(void* dbproc);

    // While alive, the calling thread reads the reply for `attention`.
    class Reading {
    public:
        explicit Reading(LibraryAttention& attention);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        LibraryAttention& m_attention;
        platform::TlsReadScope m_tap;
        LibraryAttention* m_previous;
    };

private:
    const DbLibrary& m_library;
    DBPROCESS* m_dbproc;
    std::atomic<bool> m_asked{false};
    std::atomic<bool> m_handedOver{false};
    ReplyFraming m_reply;
    mutable std::mutex m_readerMutex;
    std::unique_ptr<platform::ThreadWake> m_reader;  // the thread reading, while it does
};

}  // namespace qm
