#include "platform/SocketWait.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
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

bool keepAlive(int socket, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
    const int on = 1;
    const int idleSeconds = static_cast<int>(idle.count());
    const int intervalSeconds = static_cast<int>(interval.count());
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds,
                        sizeof intervalSeconds) == 0 &&
           ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

int peerPort(int socket) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return 0;
    }
    if (peer.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    if (peer.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    return 0;
}

std::size_t peekArrived(int socket, unsigned char* buffer, std::size_t size) {
    const ssize_t got = ::recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t receiveArrived(int socket, unsigned char* buffer, std::size_t size) {
    const ssize_t got = ::recv(socket, buffer, size, MSG_DONTWAIT);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool sendNow(int socket, const unsigned char* data, std::size_t size) {
#ifdef TCP_CORK
    // The client library corks its socket while it works; a corked socket would hold these back.
    const int off = 0;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
#endif
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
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

bool connectionRefused(int osError) {
    return osError == ECONNREFUSED;
}

}  // namespace qm::platform
