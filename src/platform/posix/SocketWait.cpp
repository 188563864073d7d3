#include "platform/SocketWait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {

SocketWait waitReadable(int socket, std::chrono::milliseconds limit) {
    pollfd pfd{socket, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    if (ready > 0) {
        return SocketWait::Readable;
    }
    if (ready == 0) {
        return SocketWait::TimedOut;
    }
    return errno == EINTR ? SocketWait::Interrupted : SocketWait::Failed;
}

std::size_t peekArrived(int socket, unsigned char* buffer, std::size_t size) {
    const ssize_t got = ::recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

SocketDuplicate::SocketDuplicate(int socket) : m_socket(socket >= 0 ? ::dup(socket) : -1) {}

SocketDuplicate::~SocketDuplicate() {
    if (m_socket >= 0) {
        ::close(static_cast<int>(m_socket));
    }
}

bool SocketDuplicate::valid() const {
    return m_socket >= 0;
}

void SocketDuplicate::shutdownBoth() {
    if (m_socket >= 0) {
        ::shutdown(static_cast<int>(m_socket), SHUT_RDWR);
    }
}

}  // namespace qm::platform
