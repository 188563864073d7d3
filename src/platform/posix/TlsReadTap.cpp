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
// waiting (MSG_PEEK) is not a read. Tested by ReplyTrailTest.EveryReplyByteIsSeenOnBothWires;
// broken, silently, by a library that reads with read() or recvmsg(), or the export dropped.
#undef _FORTIFY_SOURCE  // the definition of recv below must not meet an inline one
#include <dlfcn.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "platform/SharedLibrary.h"
#include "platform/TlsReadTap.h"
#include "platform/TlsReadTapDispatch.h"

namespace qm::platform {

namespace {

using RecordRecv = ssize_t (*)(void*, void*, size_t);

// GnuTLS as loaded with the client library; the program itself never links it.
int findGnuTls(dl_phdr_info* info, size_t, void* found) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libgnutls.so") != nullptr) {
        *static_cast<std::string*>(found) = info->dlpi_name;
        return 1;
    }
    return 0;
}

void* lookUpGnuTls(const char* name) {
    std::string path;
    dl_iterate_phdr(findGnuTls, &path);
    if (path.empty()) {
        return nullptr;
    }
    // Already loaded: this only names it, and it stays loaded for as long as the library does.
    void* gnutls = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    return gnutls ? dlsym(gnutls, name) : nullptr;
}

using Recv = ssize_t (*)(int, void*, size_t, int);

Recv lookUpRecv() {
    return reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
}

RecordRecv lookUpRecordRecv() {
    return reinterpret_cast<RecordRecv>(lookUpGnuTls("gnutls_record_recv"));
}

// GnuTLS's "internal error", for a call that cannot be passed on (it is made only by code that
// loaded GnuTLS, so it always can).
constexpr ssize_t InternalError = -59;

// What GnuTLS returns after a TLS 1.3 server's post-handshake message (a session ticket, a key
// update) when no data came with it. The library takes it for a dead connection, though its
// transport only ever blocks: reading again waits for the data. Bounded, so a transport that
// does say "would block" cannot spin here.
constexpr ssize_t Again = -28;
constexpr int MostPostHandshakeMessages = 16;

}  // namespace

void attachTlsReadTap(const SharedLibrary&) {
    // Bound by the dynamic linker when the library is loaded.
}

}  // namespace qm::platform

extern "C" __attribute__((visibility("default"))) ssize_t gnutls_record_recv(void* session,
                                                                             void* data,
                                                                             size_t size) {
    static const qm::platform::RecordRecv real = qm::platform::lookUpRecordRecv();
    if (real == nullptr) {
        return qm::platform::InternalError;
    }
    qm::platform::tlsBeforeRead();
    ssize_t got = real(session, data, size);
    for (int i = 0; got == qm::platform::Again && i < qm::platform::MostPostHandshakeMessages;
         ++i) {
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
