#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace qm::platform {

// What the server's certificate says, as the client library's TLS layer saw it.
struct PeerCertificate {
    QString subject;  // empty: the TLS library did not give it
    QString issuer;
    QString commonName;
    QDateTime notBefore;  // invalid: not given
    QDateTime notAfter;
    QStringList dnsNames;  // subjectAltName entries
    QStringList ipAddresses;
    QString keyAlgorithm;  // "RSA", "EC", ...
    int keyBits = 0;
    bool hasKeyUsageList = false;       // an extended key usage extension is present
    bool serverAuthentication = false;  // it lists server authentication (or any purpose)
    QStringList keyUsages;              // the purposes it lists, by name where known
};

// Why the program's own rules refused a certificate the TLS library would have taken.
enum class PolicyRefusal { None, WeakKey, NotForServers };

// What the last login's TLS handshake showed. Each login starts with an empty record.
struct TlsFacts {
    bool handshakeTried = false;
    bool handshakeDone = false;
    QString handshakeError;  // the TLS library's text; with a fatal alert, its name too
    QString protocol;        // "TLS1.2", ...
    QString keyExchange;     // "ECDHE-RSA", ...
    bool certificateSeen = false;
    PeerCertificate certificate;
    bool expired = false;
    bool notYetValid = false;
    bool unknownAuthority = false;
    bool otherRejection = false;  // revoked, a broken signature, an insecure algorithm, ...
    PolicyRefusal policy = PolicyRefusal::None;
    bool nameChecked = false;
    bool nameMatched = false;
    QString nameWanted;
};

// Whether this build's TLS layer tells the program any of the above; where it does not, every
// login's record stays empty.
bool tlsFactsAvailable();
void resetTlsFacts();
TlsFacts tlsFacts();

// Whether a handshake's result (TlsReadObserver::handshakeEnded) says the connection broke under
// it (a reset, a truncated record) rather than that the far end refused to encrypt.
bool handshakeCutByTransport(int result);

// The program's minimum for a server's certificate beyond what the TLS library checks: RSA keys
// of 2048 bits or more, and no extended key usage that leaves out server authentication.
PolicyRefusal certificatePolicy(const PeerCertificate& certificate);
// The key's part of it alone, which holds also where the certificate is trusted unchecked: the
// extended key usage belongs to verifying the certificate.
PolicyRefusal keyPolicy(const PeerCertificate& certificate);

}  // namespace qm::platform
