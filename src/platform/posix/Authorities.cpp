#include "platform/Authorities.h"

#include <QFile>

namespace qm::platform {

QByteArray trustedAuthorities() {
    // Where the distributions keep the bundle that their own TLS clients use.
    static const char* const bundles[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, extracted
    };
    for (const char* path : bundles) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            return file.readAll();
        }
    }
    return QByteArray();
}

}  // namespace qm::platform
