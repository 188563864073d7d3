// What a login's TLS handshake showed, read into the one line a refusal gives: the reason, the
// certificate, and the control that fixes it; or nothing, where the probes must decide.
#include <gtest/gtest.h>

#include <functional>

#include "session/login/TlsRefusal.h"

namespace qm {
namespace {

using platform::PolicyRefusal;
using platform::TlsFacts;

TlsFacts seen(const std::function<void(TlsFacts&)>& change) {
    TlsFacts f;
    f.handshakeTried = true;
    f.certificateSeen = true;
    f.certificate.subject = "CN=db1.corp.example";
    f.certificate.issuer = "CN=Corp CA";
    f.certificate.commonName = "db1.corp.example";
    f.certificate.dnsNames = {"db1.corp.example", "db1"};
    f.certificate.notBefore = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    f.certificate.notAfter = QDateTime(QDate(2027, 1, 2), QTime(3, 4, 5), Qt::UTC);
    change(f);
    return f;
}

TEST(TlsRefusalTest, EachReasonNamesTheCertificateAndTheFix) {
    LoginSecurity window;
    window.names.caFile = "\"Autoridade (CA)...\"";
    window.names.trust = "\"Confiar no certificado do servidor\"";
    struct Case {
        const char* name;
        TlsFacts facts;
        LoginSecurity security;
        QStringList says;  // empty: no reason of its own, the probes decide
    };
    const QString about =
        "certificate subject \"CN=db1.corp.example\", issuer \"CN=Corp CA\", valid from "
        "2026-01-02 03:04:05 UTC to 2027-01-02 03:04:05 UTC";
    const Case cases[] = {
        {"expired",
         seen([](TlsFacts& f) { f.expired = true; }),
         {},
         {"expired on 2027-01-02 03:04:05 UTC", about}},
        {"not yet valid",
         seen([](TlsFacts& f) { f.notYetValid = true; }),
         {},
         {"not valid before 2026-01-02 03:04:05 UTC", "clock"}},
        {"unknown authority, command line",
         seen([](TlsFacts& f) { f.unknownAuthority = true; }),
         {},
         {"not signed by an authority", "--ca-file", "--trust-server-certificate", about}},
        {"unknown authority, window",
         seen([](TlsFacts& f) { f.unknownAuthority = true; }),
         window,
         {"\"Autoridade (CA)...\"", "\"Confiar no certificado do servidor\""}},
        {"revoked or broken",
         seen([](TlsFacts& f) { f.otherRejection = true; }),
         {},
         {"was refused (revoked, a broken signature or an insecure algorithm)"}},
        {"short key",
         seen([](TlsFacts& f) {
             f.policy = PolicyRefusal::WeakKey;
             f.certificate.keyBits = 1024;
         }),
         {},
         {"RSA key of 1024 bits"}},
        {"another name",
         seen([](TlsFacts& f) {
             f.nameChecked = true;
             f.nameWanted = "10.0.0.5";
         }),
         {},
         {"does not name 10.0.0.5", "it names db1.corp.example, db1"}},
        {"another name, CN alone",
         seen([](TlsFacts& f) {
             f.nameChecked = true;
             f.nameWanted = "db2";
             f.certificate.dnsNames.clear();
         }),
         {},
         {"only the CN db1.corp.example (no subjectAltName)"}},
        {"fields not given",
         seen([](TlsFacts& f) {
             f.expired = true;
             f.certificate = platform::PeerCertificate();
         }),
         {},
         {"subject (not given by the TLS library)", "expired on (not given by the TLS library)"}},
        {"handshake without common ground",
         [] {
             TlsFacts f;
             f.handshakeTried = true;
             f.handshakeError =
                 "A TLS fatal alert has been received. (the server's alert: "
                 "Handshake failed)";
             return f;
         }(),
         {},
         {"offers no TLS 1.2 or later with a forward-secret key exchange"}},
        {"handshake broken",
         [] {
             TlsFacts f;
             f.handshakeTried = true;
             f.handshakeError = "The TLS connection was non-properly terminated.";
             return f;
         }(),
         {},
         {"broke (The TLS connection was non-properly terminated.)"}},
        {"no handshake: the server cannot encrypt, the probes say so", TlsFacts(), {}, {}},
        {"handshake done: not a TLS matter",
         seen([](TlsFacts& f) { f.handshakeDone = true; }),
         {},
         {}},
        {"certificate refused unseen",
         [] {
             TlsFacts f;
             f.handshakeTried = true;
             f.handshakeError = "Error in the certificate.";
             return f;
         }(),
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString line = tlsRefusal(c.facts, "db1:1433", c.security);
        EXPECT_EQ(line.isEmpty(), c.says.isEmpty()) << line.toStdString();
        for (const QString& part : c.says) {
            EXPECT_TRUE(line.contains(part)) << part.toStdString() << "\n" << line.toStdString();
        }
        EXPECT_FALSE(line.contains("cannot encrypt")) << line.toStdString();
    }
}

TEST(TlsRefusalTest, CommonNameMatchIsNotedOnlyWithoutAlternativeNames) {
    const TlsFacts sanMatch = seen([](TlsFacts& f) {
        f.nameChecked = true;
        f.nameMatched = true;
        f.nameWanted = "db1";
    });
    EXPECT_TRUE(tlsAcceptanceNote(sanMatch).isEmpty());
    TlsFacts cnMatch = sanMatch;
    cnMatch.certificate.dnsNames.clear();
    EXPECT_TRUE(tlsAcceptanceNote(cnMatch).contains("nomeia db1 apenas no CN"))
        << tlsAcceptanceNote(cnMatch).toStdString();
    TlsFacts unchecked = cnMatch;
    unchecked.nameChecked = false;  // trusted without a check: nothing matched
    EXPECT_TRUE(tlsAcceptanceNote(unchecked).isEmpty());
}

}  // namespace
}  // namespace qm
