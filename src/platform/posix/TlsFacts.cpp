// Debian's DB-Library does its TLS with GnuTLS and keeps what the handshake showed to itself.
// The program exports functions of the names the library calls (see the link options of this
// target), so the dynamic linker binds the library's calls to them: each passes the call on to
// GnuTLS and notes what it saw. Three of them also hold the channel and the certificate to the
// program's minimum where the library's settings cannot: the priority string drops TLS 1.0 and
// 1.1 and the key exchanges without forward secrecy, the certificate check adds the key size
// and the extended key usage, and a handshake whose certificate was not checked (it is trusted)
// still fails on a short key.
#include <gnutls/x509.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/TlsFacts.h"
#include "platform/TlsReadTapDispatch.h"
#include "platform/posix/GnuTls.h"

namespace qm::platform {

namespace {

std::mutex g_mutex;
TlsFacts g_facts;
// Whether the library checked the certificate during the handshake under way (guarded by
// g_mutex): where it did not, the handshake checks the key itself.
bool g_certificateChecked = false;

template <typename Change>
void note(Change change) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    change(g_facts);
}

// A text GnuTLS writes into a caller's buffer; empty when it gives none.
template <typename Read>
QString textOf(Read read) {
    char buffer[2048];
    size_t size = sizeof buffer;
    return read(buffer, &size) >= 0 ? QString::fromUtf8(buffer, static_cast<qsizetype>(size))
                                    : QString();
}

QDateTime timeOf(time_t t) {
    return t == static_cast<time_t>(-1) ? QDateTime() : QDateTime::fromSecsSinceEpoch(t, Qt::UTC);
}

QString addressText(const char* bytes, size_t size) {
    if (size == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes);
        return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
    }
    return QString::fromLatin1(QByteArray(bytes, static_cast<qsizetype>(size)).toHex(':'));
}

void readAlternativeNames(gnutls_x509_crt_t cert, PeerCertificate& out) {
    auto* getName = QM_GNUTLS(gnutls_x509_crt_get_subject_alt_name);
    for (unsigned i = 0; getName != nullptr; ++i) {
        char buffer[1024];
        size_t size = sizeof buffer;
        const int kind = getName(cert, i, buffer, &size, nullptr);
        if (kind == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        if (kind == GNUTLS_SAN_DNSNAME) {
            out.dnsNames << QString::fromUtf8(buffer, static_cast<qsizetype>(size));
        } else if (kind == GNUTLS_SAN_IPADDRESS) {
            out.ipAddresses << addressText(buffer, size);
        } else if (kind < 0 && kind != GNUTLS_E_SHORT_MEMORY_BUFFER) {
            break;
        }
    }
}

QString purposeName(const QString& oid) {
    if (oid == QLatin1String(GNUTLS_KP_TLS_WWW_SERVER)) {
        return QStringLiteral("server authentication");
    }
    if (oid == QLatin1String(GNUTLS_KP_TLS_WWW_CLIENT)) {
        return QStringLiteral("client authentication");
    }
    if (oid == QLatin1String(GNUTLS_KP_CODE_SIGNING)) {
        return QStringLiteral("code signing");
    }
    if (oid == QLatin1String(GNUTLS_KP_EMAIL_PROTECTION)) {
        return QStringLiteral("e-mail protection");
    }
    return oid;
}

void readKeyUsage(gnutls_x509_crt_t cert, PeerCertificate& out) {
    auto* getPurpose = QM_GNUTLS(gnutls_x509_crt_get_key_purpose_oid);
    for (unsigned i = 0; getPurpose != nullptr; ++i) {
        const QString oid =
            textOf([&](char* b, size_t* s) { return getPurpose(cert, i, b, s, nullptr); });
        if (oid.isEmpty()) {
            break;
        }
        out.hasKeyUsageList = true;
        out.serverAuthentication = out.serverAuthentication ||
                                   oid == QLatin1String(GNUTLS_KP_TLS_WWW_SERVER) ||
                                   oid == QLatin1String(GNUTLS_KP_ANY);
        out.keyUsages << purposeName(oid);
    }
}

PeerCertificate describe(gnutls_x509_crt_t cert) {
    PeerCertificate out;
    if (auto* f = QM_GNUTLS(gnutls_x509_crt_get_dn)) {
        out.subject = textOf([&](char* b, size_t* s) { return f(cert, b, s); });
    }
    if (auto* f = QM_GNUTLS(gnutls_x509_crt_get_issuer_dn)) {
        out.issuer = textOf([&](char* b, size_t* s) { return f(cert, b, s); });
    }
    if (auto* f = QM_GNUTLS(gnutls_x509_crt_get_dn_by_oid)) {
        out.commonName = textOf(
            [&](char* b, size_t* s) { return f(cert, GNUTLS_OID_X520_COMMON_NAME, 0, 0, b, s); });
    }
    if (auto* f = QM_GNUTLS(gnutls_x509_crt_get_activation_time)) {
        out.notBefore = timeOf(f(cert));
    }
    if (auto* f = QM_GNUTLS(gnutls_x509_crt_get_expiration_time)) {
        out.notAfter = timeOf(f(cert));
    }
    auto* getKey = QM_GNUTLS(gnutls_x509_crt_get_pk_algorithm);
    auto* keyName = QM_GNUTLS(gnutls_pk_algorithm_get_name);
    if (getKey != nullptr) {
        unsigned bits = 0;
        const int algorithm = getKey(cert, &bits);
        out.keyBits = static_cast<int>(bits);
        if (algorithm == GNUTLS_PK_RSA) {
            out.keyAlgorithm = QStringLiteral("RSA");
        } else if (keyName != nullptr && algorithm > 0) {
            out.keyAlgorithm =
                QString::fromLatin1(keyName(static_cast<gnutls_pk_algorithm_t>(algorithm)));
        }
    }
    readAlternativeNames(cert, out);
    readKeyUsage(cert, out);
    return out;
}

// The leaf certificate the server sent; empty when there is none.
std::optional<PeerCertificate> peerCertificate(gnutls_session_t session) {
    auto* peers = QM_GNUTLS(gnutls_certificate_get_peers);
    auto* init = QM_GNUTLS(gnutls_x509_crt_init);
    auto* import = QM_GNUTLS(gnutls_x509_crt_import);
    auto* deinit = QM_GNUTLS(gnutls_x509_crt_deinit);
    unsigned count = 0;
    const gnutls_datum_t* list = peers ? peers(session, &count) : nullptr;
    if (list == nullptr || count == 0 || !init || !import || !deinit) {
        return std::nullopt;
    }
    gnutls_x509_crt_t cert = nullptr;
    if (init(&cert) < 0) {
        return std::nullopt;
    }
    std::optional<PeerCertificate> out;
    if (import(cert, &list[0], GNUTLS_X509_FMT_DER) >= 0) {
        out = describe(cert);
    }
    deinit(cert);
    return out;
}

void noteChannel(gnutls_session_t session, TlsFacts& facts) {
    auto* version = QM_GNUTLS(gnutls_protocol_get_version);
    auto* versionName = QM_GNUTLS(gnutls_protocol_get_name);
    auto* kx = QM_GNUTLS(gnutls_kx_get);
    auto* kxName = QM_GNUTLS(gnutls_kx_get_name);
    if (version && versionName) {
        const char* name = versionName(version(session));
        facts.protocol = name ? QString::fromLatin1(name) : QString();
    }
    if (kx && kxName) {
        const char* name = kxName(kx(session));
        facts.keyExchange = name ? QString::fromLatin1(name) : QString();
    }
}

// What the server's certificate is refused for, beside the program's own rules.
void noteVerdict(unsigned status, TlsFacts& facts) {
    facts.expired = (status & GNUTLS_CERT_EXPIRED) != 0;
    facts.notYetValid = (status & GNUTLS_CERT_NOT_ACTIVATED) != 0;
    facts.unknownAuthority =
        (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0;
    const unsigned known = GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED |
                           GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA;
    facts.otherRejection =
        (status & ~known) != 0 ||
        (status != 0 && !facts.expired && !facts.notYetValid && !facts.unknownAuthority);
}

QString handshakeError(gnutls_session_t session, int result) {
    auto* text = QM_GNUTLS(gnutls_strerror);
    QString out = text ? QString::fromUtf8(text(result)) : QString::number(result);
    auto* alert = QM_GNUTLS(gnutls_alert_get);
    auto* alertName = QM_GNUTLS(gnutls_alert_get_name);
    if (result == GNUTLS_E_FATAL_ALERT_RECEIVED && alert && alertName) {
        if (const char* name = alertName(alert(session))) {
            out += QStringLiteral(" (the server's alert: %1)").arg(QString::fromUtf8(name));
        }
    }
    return out;
}

// Where the certificate is trusted without a check, its key still has to meet the minimum;
// GNUTLS_E_CERTIFICATE_ERROR ends the handshake as a refused certificate would, before the
// library sends the login.
int checkTrustedKey(gnutls_session_t session) {
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        if (g_certificateChecked) {
            return GNUTLS_E_SUCCESS;
        }
    }
    const std::optional<PeerCertificate> certificate = peerCertificate(session);
    const PolicyRefusal policy = certificate ? keyPolicy(*certificate) : PolicyRefusal::None;
    if (policy == PolicyRefusal::None) {
        return GNUTLS_E_SUCCESS;
    }
    note([&](TlsFacts& facts) {
        facts.certificateSeen = true;
        facts.certificate = *certificate;
        facts.policy = policy;
    });
    return GNUTLS_E_CERTIFICATE_ERROR;
}

// The library's own priority string with the versions and key exchanges below the minimum
// taken out.
const char* const Minimum = ":-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-RSA";

}  // namespace

bool tlsFactsAvailable() {
    return true;
}

void resetTlsFacts() {
    note([](TlsFacts& facts) { facts = TlsFacts(); });
}

TlsFacts tlsFacts() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_facts;
}

bool handshakeCutByTransport(int result) {
    return result == GNUTLS_E_PREMATURE_TERMINATION || result == GNUTLS_E_PULL_ERROR ||
           result == GNUTLS_E_PUSH_ERROR || result == GNUTLS_E_UNEXPECTED_PACKET_LENGTH;
}

}  // namespace qm::platform

using namespace qm::platform;

#define QM_EXPORT extern "C" __attribute__((visibility("default")))

QM_EXPORT int gnutls_priority_set_direct(gnutls_session_t session, const char* priorities,
                                         const char** errorPosition) {
    static auto* const realSet = QM_GNUTLS(gnutls_priority_set_direct);
    if (realSet == nullptr) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    const std::string tightened =
        std::string(priorities != nullptr ? priorities : "NORMAL") + Minimum;
    return realSet(session, tightened.c_str(), errorPosition);
}

// A library version that sets only the default priorities gets the same minimum.
QM_EXPORT int gnutls_set_default_priority(gnutls_session_t session) {
    return gnutls_priority_set_direct(session, "NORMAL", nullptr);
}

QM_EXPORT int gnutls_handshake(gnutls_session_t session) {
    static auto* const realHandshake = QM_GNUTLS(gnutls_handshake);
    if (realHandshake == nullptr) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    note([](TlsFacts& facts) {
        facts.handshakeTried = true;
        g_certificateChecked = false;
    });
    int result = realHandshake(session);
    if (result == GNUTLS_E_SUCCESS) {
        result = checkTrustedKey(session);
    }
    qm::platform::tlsHandshakeEnded(result);
    note([&](TlsFacts& facts) {
        noteChannel(session, facts);
        facts.handshakeDone = result == GNUTLS_E_SUCCESS;
        facts.handshakeError =
            result == GNUTLS_E_SUCCESS ? QString() : handshakeError(session, result);
    });
    return result;
}

QM_EXPORT int gnutls_certificate_verify_peers2(gnutls_session_t session, unsigned* status) {
    static auto* const realVerify = QM_GNUTLS(gnutls_certificate_verify_peers2);
    if (realVerify == nullptr) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    const int result = realVerify(session, status);
    const std::optional<PeerCertificate> certificate = peerCertificate(session);
    const PolicyRefusal policy =
        certificate ? certificatePolicy(*certificate) : PolicyRefusal::None;
    note([&](TlsFacts& facts) {
        g_certificateChecked = true;
        noteChannel(session, facts);
        facts.certificateSeen = certificate.has_value();
        facts.certificate = certificate.value_or(PeerCertificate());
        if (result >= 0) {
            noteVerdict(*status, facts);
        }
        facts.policy = policy;
    });
    if (result >= 0 && policy != PolicyRefusal::None) {
        *status |= GNUTLS_CERT_INVALID;
    }
    return result;
}

QM_EXPORT unsigned gnutls_x509_crt_check_hostname(gnutls_x509_crt_t cert, const char* hostname) {
    static auto* const realCheck = QM_GNUTLS(gnutls_x509_crt_check_hostname);
    const unsigned matched = realCheck != nullptr ? realCheck(cert, hostname) : 0;
    note([&](TlsFacts& facts) {
        facts.nameChecked = true;
        facts.nameMatched = matched != 0;
        facts.nameWanted = QString::fromUtf8(hostname != nullptr ? hostname : "");
    });
    return matched;
}
