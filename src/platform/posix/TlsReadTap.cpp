// Debian's DB-Library reads its TLS sessions with GnuTLS's gnutls_record_recv. The program
// exports a function of that name (see the link options of this target), and the dynamic
// linker binds the library's calls to it ahead of GnuTLS's own: it passes each read to the
// observer and on to GnuTLS.
// Tested by ConnectionCancel.TheDecryptedReplyIsSeenOnTheReadingThread and the encrypted cancel
// and time-out cases. Broken, silently (the tap then sees nothing), by a libsybdb built on
// OpenSSL, a GnuTLS read through another entry point, the export dropped from the link or the
// library loaded with RTLD_DEEPBIND; docs/design.md has the whole account.
//
// Its plain sessions it reads with recv, exported here the same way: each read is passed on and
// what it took goes to the read scopes of the calling thread; a look that leaves the bytes
// waiting (MSG_PEEK) is not a read. Tested by ConnectionCancel.EveryReplyByteIsSeenOnBothWires;
// broken, silently, by a library that reads with read() or recvmsg(), or the export dropped.
#undef _FORTIFY_SOURCE  // the definition of recv below must not meet an inline one
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/SharedLibrary.h"
#include "platform/TlsReadTap.h"
#include "platform/TlsReadTapDispatch.h"
#include "platform/posix/GnuTls.h"

namespace qm::platform {

namespace {

using Recv = ssize_t (*)(int, void*, size_t, int);

Recv lookUpRecv() {
    return reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
}

// What GnuTLS returns after a TLS 1.3 server's post-handshake message (a session ticket, a key
// update) when no data came with it. The library takes it for a dead connection, though its
// transport only ever blocks: reading again waits for the data. Bounded, so a transport that
// does say "would block" cannot spin here.
constexpr int MostPostHandshakeMessages = 16;

}  // namespace

bool libraryReadsSeen() {
    return true;
}

void attachTlsReadTap(const SharedLibrary&) {
    // Bound by the dynamic linker when the library is loaded.
}

}  // namespace qm::platform

// A call that cannot be passed on gets GnuTLS's internal error (it is made only by code that
// loaded GnuTLS, so it always can).
extern "C" __attribute__((visibility("default"))) ssize_t gnutls_record_recv(
    gnutls_session_t session, void* data, size_t size) {
    static auto* const real = QM_GNUTLS(gnutls_record_recv);
    if (real == nullptr) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    qm::platform::tlsBeforeRead();
    ssize_t got = real(session, data, size);
    for (int i = 0; got == GNUTLS_E_AGAIN && i < qm::platform::MostPostHandshakeMessages; ++i) {
        got = real(session, data, size);
    }
    qm::platform::tlsDecrypted(data, static_cast<long>(got));
    return got;
}

extern "C" __attribute__((visibility("default"))) ssize_t recv(int socket, void* buffer,
                                                               size_t size, int flags) {
    static const qm::platform::Recv real = qm::platform::lookUpRecv();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t got = real(socket, buffer, size, flags);
    if ((flags & MSG_PEEK) == 0) {
        qm::platform::socketReceived(buffer, static_cast<long>(got));
    }
    return got;
}
