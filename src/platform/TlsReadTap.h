#pragma once

#include <cstddef>

namespace qm::platform {

class SharedLibrary;

// Sees what the client library reads from its encrypted sessions, as it decrypts it, on the
// thread that reads. The library keeps its TLS layer to itself, so this is the only place the
// reply's TDS packets can be seen on an encrypted session.
class TlsReadObserver {
public:
    virtual ~TlsReadObserver() = default;
    // The library is about to read; with nothing buffered it then waits for the server.
    virtual void beforeRead() noexcept = 0;
    // Bytes the library has just decrypted, in order.
    virtual void decrypted(const unsigned char* data, std::size_t size) noexcept = 0;
    // Bytes the library has just taken from its socket, as they came off the wire: a plain
    // session's reply packets, or an encrypted session's TLS records. Only where the platform
    // sees the library's socket reads (POSIX).
    virtual void received(const unsigned char* data, std::size_t size) noexcept {
        static_cast<void>(data);
        static_cast<void>(size);
    }
    // A TLS handshake of the library ended with the TLS library's `result`: 0 when it
    // completed, else its error code. Only where the platform sees handshakes (GnuTLS).
    virtual void handshakeEnded(int result) noexcept { static_cast<void>(result); }
};

// While alive, the reads this thread makes from any session of the library go to `observer` as
// well. Scopes nest, and every scope alive on the thread sees the reads, the innermost first.
class TlsReadScope {
public:
    explicit TlsReadScope(TlsReadObserver& observer);
    ~TlsReadScope();
    TlsReadScope(const TlsReadScope&) = delete;
    TlsReadScope& operator=(const TlsReadScope&) = delete;

    TlsReadObserver& observer() const { return m_observer; }
    TlsReadScope* outer() const { return m_outer; }

private:
    TlsReadObserver& m_observer;
    TlsReadScope* m_outer;
};

// While alive, the reads this thread makes are the program's own (an attention's
// acknowledgement it takes off the socket itself): no read scope sees them, as they are no part
// of the reply the library reads.
class OwnReadScope {
public:
    OwnReadScope();
    ~OwnReadScope();
    OwnReadScope(const OwnReadScope&) = delete;
    OwnReadScope& operator=(const OwnReadScope&) = delete;

private:
    bool m_outer;
};

// Whether the platform sees the library's socket reads and TLS handshakes (the observer's
// received and handshakeEnded), so that a login whose reads it did not see shows a tap the
// library reads past.
bool libraryReadsSeen();

// Puts the tap on the loaded client library's TLS reads, where that is done at run time. Whether
// it took is seen by reading through a scope: nothing is observed where it did not.
void attachTlsReadTap(const SharedLibrary& library);

}  // namespace qm::platform
