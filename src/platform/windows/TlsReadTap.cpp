// The Windows build of DB-Library carries OpenSSL linked in, with its SSL_read calls routed
// through a hook it exports (see scripts/build-windows.sh); the hook is set here.
#include "platform/TlsReadTap.h"

#include "platform/SharedLibrary.h"
#include "platform/TlsReadTapDispatch.h"

namespace qm::platform {

namespace {

using BeforeRead = void (*)();
using AfterRead = void (*)(const void*, int);
using SetHook = void (*)(BeforeRead, AfterRead);

void beforeRead() {
    tlsBeforeRead();
}

void afterRead(const void* data, int size) {
    tlsDecrypted(data, size);
}

}  // namespace

// Only the decrypted reads are seen here.
bool libraryReadsSeen() {
    return false;
}

void attachTlsReadTap(const SharedLibrary& library) {
    if (auto set = reinterpret_cast<SetHook>(library.symbol("quillmark_tls_read_hook"))) {
        set(beforeRead, afterRead);
    }
}

}  // namespace qm::platform
