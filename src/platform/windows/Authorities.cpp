#include "platform/Authorities.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <memory>

namespace qm::platform {

namespace {

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

void appendPem(QByteArray& out, const CERT_CONTEXT* cert) {
    const QByteArray der(reinterpret_cast<const char*>(cert->pbCertEncoded),
                         static_cast<qsizetype>(cert->cbCertEncoded));
    out += "-----BEGIN CERTIFICATE-----\n";
    const QByteArray base64 = der.toBase64();
    for (qsizetype i = 0; i < base64.size(); i += 64) {
        out += base64.mid(i, 64) + '\n';
    }
    out += "-----END CERTIFICATE-----\n";
}

// The certificates of one system store, the current user's and the machine's together.
void appendStore(QByteArray& out, const wchar_t* name) {
    const Store store(CertOpenSystemStoreW(0, name));
    if (!store) {
        return;
    }
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
        appendPem(out, cert);
    }
}

}  // namespace

// The client library's TLS cannot read the store itself: its trusted roots are handed over as
// PEM, as the platform's own clients would trust them.
QByteArray trustedAuthorities() {
    QByteArray out;
    appendStore(out, L"ROOT");
    return out;
}

}  // namespace qm::platform
