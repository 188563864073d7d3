/*
 * Bounds a socket's use with a helper thread that sleeps until the limit and then shuts the socket
 * down, unless the destructor cancels and joins it first.
 */
#include "session/connection/SocketDeadline.h"

namespace qm {

SocketDeadline::SocketDeadline(int socket, std::chrono::milliseconds limit) : m_socket(socket) {
    if (m_socket.valid()) {
        m_thread = std::thread([this, limit] { watch(limit); });
    }
}

SocketDeadline::~SocketDeadline() {
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_cancel.notify_one();
        m_thread.join();
    }
}

bool SocketDeadline::expired() const {
    std::lock_guard lock(m_mutex);
    return m_expired;
}

void SocketDeadline::watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (m_cancel.wait_for(lock, limit, [this] { return m_cancelled; })) {
        return;
    }
    // Set under the lock before the shutdown, so a caller woken by the dropped socket finds
    // expired() true.
    m_expired = true;
    m_socket.shutdownBoth();
}

}  // namespace qm
