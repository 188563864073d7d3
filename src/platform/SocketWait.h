#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm::platform {

// The client library hands out its socket as an int on every system.
enum class SocketWait { Readable, TimedOut, Interrupted, Failed };

// Waits until the socket has something to read (or its end), at most `limit`.
SocketWait waitReadable(int socket, std::chrono::milliseconds limit);

// Copies what has arrived on the socket without taking it and without waiting; 0 when nothing
// has arrived or the socket failed.
std::size_t peekArrived(int socket, unsigned char* buffer, std::size_t size);

// Takes what has arrived on the socket, at most `size` bytes, without waiting; 0 when nothing
// has arrived or the socket failed.
std::size_t receiveArrived(int socket, unsigned char* buffer, std::size_t size);

// Sends a few bytes at once, ahead of anything the socket holds back to coalesce; false when
// they could not all be sent.
bool sendNow(int socket, const unsigned char* data, std::size_t size);

// Turns on TCP keep-alive probes: one after `idle` without traffic, then one every `interval`;
// the system drops the connection after `probes` went unanswered (Windows: after its own 10).
// A peer that is still there answers them however long it works on a request. False when the
// socket refused.
bool keepAlive(int socket, std::chrono::seconds idle, std::chrono::seconds interval, int probes);

// The port of the far end of a connected socket; 0 when it cannot be told.
int peerPort(int socket);

// Whether a socket error number, as the client library reports it, is a connection the far end
// refused (nothing listens on the port, or a firewall rejects it).
bool connectionRefused(int osError);

// A second handle on a connected socket, so another thread can still shut the connection down
// after the first handle was closed and its number reused.
class SocketDuplicate {
public:
    // A socket below 0 gives an invalid duplicate.
    explicit SocketDuplicate(int socket);
    ~SocketDuplicate();
    SocketDuplicate(const SocketDuplicate&) = delete;
    SocketDuplicate& operator=(const SocketDuplicate&) = delete;

    bool valid() const;
    // Shuts the connection down both ways, so whatever waits on it gets its end at once.
    void shutdownBoth();

private:
    std::intptr_t m_socket;
};

}  // namespace qm::platform
