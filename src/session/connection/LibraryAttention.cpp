#include "session/connection/LibraryAttention.h"

#include "session/library/DbLibrary.h"

namespace qm {

namespace {
thread_local LibraryAttention* t_reading = nullptr;
}  // namespace

LibraryAttention::LibraryAttention(const DbLibrary& library, DBPROCESS* dbproc,
                                   tds::Version version)
    : m_library(library), m_dbproc(dbproc), m_reply(version) {}

void LibraryAttention::ask() {
    m_asked = true;
    wakeReader();
}

void LibraryAttention::wakeReader() const {
    const std::lock_guard<std::mutex> lock(m_readerMutex);
    if (m_reader && m_asked && !m_handedOver) {
        m_reader->wake();
    }
}

// Inside a read, or in the library's wait, the library holds the reply for this thread: the
// cancel only marks the session and wakes that wait, which puts the attention on the wire and
// reads on. Between two calls it sends the attention and reads to the acknowledgement at once.
void LibraryAttention::atSafePoint() noexcept {
    if (m_asked && !m_handedOver.exchange(true)) {
        m_library.api().dbcancel(m_dbproc);
    }
}

int LibraryAttention::checkInterrupt(void* dbproc) {
    if (t_reading != nullptr && t_reading->m_dbproc == dbproc) {
        t_reading->atSafePoint();
    }
    return FALSE;  // the library is never told to give up: the attention does that
}

int LibraryAttention::handleInterrupt(void*) {
    return INT_CONTINUE;
}

LibraryAttention::Reading::Reading(LibraryAttention& attention)
    : m_attention(attention), m_tap(attention), m_previous(t_reading) {
    t_reading = &attention;
    const std::lock_guard<std::mutex> lock(attention.m_readerMutex);
    attention.m_reader = std::make_unique<platform::ThreadWake>();
}

LibraryAttention::Reading::~Reading() {
    {
        const std::lock_guard<std::mutex> lock(m_attention.m_readerMutex);
        m_attention.m_reader.reset();
    }
    t_reading = m_previous;
}

}  // namespace qm
