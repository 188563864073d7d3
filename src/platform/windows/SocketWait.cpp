#include "platform/SocketWait.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <algorithm>

namespace qm::platform {

namespace {

SOCKET asSocket(std::intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

SocketWait waitReadable(int socket, std::chrono::milliseconds limit) {
    WSAPOLLFD pfd{asSocket(socket), POLLRDNORM, 0};
    const int ready = WSAPoll(&pfd, 1, static_cast<INT>(limit.count()));
    if (ready > 0) {
        return SocketWait::Readable;
    }
    return ready == 0 ? SocketWait::TimedOut : SocketWait::Failed;
}

bool keepAlive(int socket, std::chrono::seconds idle, std::chrono::seconds interval, int) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
    DWORD returned = 0;
    return WSAIoctl(asSocket(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
                    &returned, nullptr, nullptr) == 0;
}

int peerPort(int socket) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (getpeername(asSocket(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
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

// Windows has no flag for a peek that does not wait: it peeks only at what has arrived.
std::size_t peekArrived(int socket, unsigned char* buffer, std::size_t size) {
    u_long arrived = 0;
    if (ioctlsocket(asSocket(socket), FIONREAD, &arrived) != 0 || arrived == 0) {
        return 0;
    }
    const int want = static_cast<int>(std::min<std::size_t>(size, arrived));
    const int got = recv(asSocket(socket), reinterpret_cast<char*>(buffer), want, MSG_PEEK);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t receiveArrived(int socket, unsigned char* buffer, std::size_t size) {
    u_long arrived = 0;
    if (ioctlsocket(asSocket(socket), FIONREAD, &arrived) != 0 || arrived == 0) {
        return 0;
    }
    const int want = static_cast<int>(std::min<std::size_t>(size, arrived));
    const int got = recv(asSocket(socket), reinterpret_cast<char*>(buffer), want, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool sendNow(int socket, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const int sent =
            send(asSocket(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

SocketDuplicate::SocketDuplicate(int socket) : m_socket(-1) {
    if (socket < 0) {
        return;
    }
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(asSocket(socket), GetCurrentProcessId(), &info) != 0) {
        return;
    }
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &info, 0, WSA_FLAG_OVERLAPPED);
    if (copy != INVALID_SOCKET) {
        m_socket = static_cast<std::intptr_t>(copy);
    }
}

SocketDuplicate::~SocketDuplicate() {
    if (valid()) {
        closesocket(asSocket(m_socket));
    }
}

bool SocketDuplicate::valid() const {
    return m_socket >= 0;
}

void SocketDuplicate::shutdownBoth() {
    if (valid()) {
        shutdown(asSocket(m_socket), SD_BOTH);
    }
}

bool connectionRefused(int osError) {
    return osError == WSAECONNREFUSED;
}

}  // namespace qm::platform
