#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/SocketWait.h"

namespace qm {

// Drops a socket (shuts it down both ways) when it is still in use after a time limit, so that
// whatever waits on it gets its end at once. It shuts down a duplicate of the socket, so the
// number it was given may be closed and reused meanwhile without harm.
class SocketDeadline {
public:
    // A socket below 0 is never dropped.
    SocketDeadline(int socket, std::chrono::milliseconds limit);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Whether the limit passed and the socket was dropped.
    bool expired() const;

private:
    void watch(std::chrono::milliseconds limit);

    platform::SocketDuplicate m_socket;
    mutable std::mutex m_mutex;
    std::condition_variable m_cancel;
    bool m_cancelled = false;
    bool m_expired = false;
    std::thread m_thread;
};

}  // namespace qm
