/*
 * Turns the recorded facts of a TLS handshake into one line of text for the user, or an empty
 * string when they settle nothing. tlsRefusal asks certificateRefusal first and falls back to the
 * handshake's error text, which noCommonGround sorts into a missing common TLS version or key
 * exchange and a plain break. The small helpers word dates, names and advice for those messages.
 * tlsAcceptanceNote covers the opposite case, a name that matched through the CN alone. No state
 * is kept between calls.
 */
#include "session/login/TlsRefusal.h"

namespace qm {

namespace {

using platform::PeerCertificate;
using platform::PolicyRefusal;
using platform::TlsFacts;

// Shown in UTC, whatever zone the value carries, so that it can be compared with the
// administrator's own reading of the certificate.
QString dateText(const QDateTime& at) {
    return at.isValid() ? at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                        : QStringLiteral("(not given by the TLS library)");
}

// The quotes show where a subject or issuer begins and ends, since such text may itself hold
// commas and spaces.
QString field(const QString& value) {
    return value.isEmpty() ? QStringLiteral("(not given by the TLS library)")
                           : QLatin1Char('"') + value + QLatin1Char('"');
}

// Subject, issuer and validity, for comparing with what the server's administrator says.
QString certificateText(const PeerCertificate& c) {
    // One arg call with all four values fills the places in a single pass. Chained calls would
    // search the inserted text too, so a subject containing "%2" would swallow the issuer.
    return QStringLiteral("certificate subject %1, issuer %2, valid from %3 to %4")
        .arg(field(c.subject), field(c.issuer), dateText(c.notBefore), dateText(c.notAfter));
}

// The CN counts only when the certificate lists neither DNS names nor IP addresses. With DNS names
// db1 and db2 the result is "db1, db2" and a CN is left out; with just the CN db1 it is "only the
// CN db1 (no subjectAltName)".
QString namesText(const PeerCertificate& c) {
    QStringList names = c.dnsNames + c.ipAddresses;
    if (names.isEmpty() && !c.commonName.isEmpty()) {
        return QStringLiteral("only the CN %1 (no subjectAltName)").arg(c.commonName);
    }
    return names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", "));
}

// The options are called by the texts in s.names, so the advice uses whatever wording the caller
// put there.
QString trustAdvice(const LoginSecurity& s) {
    // Strict encryption always checks the certificate: trusting it is no way out there.
    if (s.encryption == Encryption::Strict) {
        return QStringLiteral(
                   "give the authority that signed it with %1 (or add it to the system's "
                   "trusted authorities)")
            .arg(s.names.caFile);
    }
    return QStringLiteral(
               "give the authority that signed it with %1 (or add it to the system's "
               "trusted authorities), or, knowing that whoever poses as the server "
               "then gets the login, choose %2")
        .arg(s.names.caFile, s.names.trust);
}

// The first reason that holds wins, so the order of the tests decides what the user reads. A
// certificate that is both expired and issued for another name is reported as expired; the name
// comes up once a renewed one still lacks it. An empty result means that none of these facts
// speaks against the certificate.
QString certificateRefusal(const TlsFacts& f, const QString& server, const LoginSecurity& s) {
    const PeerCertificate& c = f.certificate;
    const QString about = certificateText(c);
    if (f.expired) {
        return QStringLiteral(
                   "The certificate of the server %1 expired on %2, so the login was not "
                   "sent: have the server's administrator renew it (%3)")
            .arg(server, dateText(c.notAfter), about);
    }
    if (f.notYetValid) {
        return QStringLiteral(
                   "The certificate of the server %1 is not valid before %2, so the login "
                   "was not sent: check this computer's clock, or have the server's "
                   "administrator check the certificate (%3)")
            .arg(server, dateText(c.notBefore), about);
    }
    if (f.unknownAuthority) {
        return QStringLiteral(
                   "The certificate of the server %1 is not signed by an authority this "
                   "computer trusts, so the login was not sent: %2 (%3)")
            .arg(server, trustAdvice(s), about);
    }
    // The key size goes in as a string because arg, given several values for several places, takes
    // strings; a number in second position would be read as a field width.
    if (f.policy == PolicyRefusal::WeakKey) {
        return QStringLiteral(
                   "The certificate of the server %1 has an RSA key of %2 bits, below the "
                   "2048 this program requires, so the login was not sent: have the "
                   "server's administrator install a certificate with a longer key "
                   "(%3)")
            .arg(server, QString::number(c.keyBits), about);
    }
    if (f.policy == PolicyRefusal::NotForServers) {
        return QStringLiteral(
                   "The certificate of the server %1 is not meant for server "
                   "authentication (its extended key usage lists only %2), so the "
                   "login was not sent: have the server's administrator install a "
                   "certificate for server authentication (%3)")
            .arg(server, c.keyUsages.join(QStringLiteral(", ")), about);
    }
    // Tested after the reasons that have a message of their own, so this vaguer text appears only
    // when none of those was recorded.
    if (f.otherRejection) {
        return QStringLiteral(
                   "The certificate of the server %1 was refused (revoked, a broken "
                   "signature or an insecure algorithm), so the login was not sent: "
                   "have the server's administrator check it (%2)")
            .arg(server, about);
    }
    // nameMatched means something only if the name was checked, hence both tests. The message
    // quotes nameWanted, the name compared with the certificate, and not the server argument.
    if (f.nameChecked && !f.nameMatched) {
        return QStringLiteral(
                   "The server's certificate does not name %1, so the login was not "
                   "sent: it names %2; connect by a name it carries, or give that "
                   "name with %3 (%4)")
            .arg(f.nameWanted, namesText(c), s.names.hostName, about);
    }
    return QString();
}

// Alerts and errors that mean the two sides share no TLS version or key exchange.
bool noCommonGround(const QString& error) {
    static const char* const signs[] = {"protocol version",
                                        "Protocol version",
                                        "handshake failure",
                                        "Handshake failed",
                                        "insufficient security",
                                        "no supported cipher",
                                        "unsupported version",
                                        "could not negotiate a supported cipher",
                                        "A packet with illegal or unsupported version"};
    for (const char* sign : signs) {
        // A sign may stand anywhere in the error, in any case: "alert protocol version" matches
        // the first one, while "connection reset" matches none and leads to the message about a
        // broken handshake. The signs depend on the TLS library's wording, so an error worded
        // otherwise also ends there.
        if (error.contains(QLatin1String(sign), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

}  // namespace

QString tlsRefusal(const TlsFacts& facts, const QString& serverName,
                   const LoginSecurity& security) {
    if (!facts.handshakeTried) {
        return QString();
    }
    // Asked before the handshake's outcome, because a refused certificate can also leave the
    // handshake unfinished, and the texts below would then blame the connection.
    if (facts.certificateSeen) {
        const QString reason = certificateRefusal(facts, serverName, security);
        if (!reason.isEmpty()) {
            return reason;
        }
    }
    // A certificate refused where the watcher saw none (a library version that checks it
    // another way): the probes tell why.
    if (facts.handshakeDone ||
        (!facts.certificateSeen &&
         facts.handshakeError.contains(QLatin1String("certificate"), Qt::CaseInsensitive))) {
        return QString();
    }
    if (noCommonGround(facts.handshakeError)) {
        return QStringLiteral(
                   "The TLS handshake with the server %1 failed (%2), so the login was "
                   "not sent: the server, or something between, offers no TLS 1.2 or "
                   "later with a forward-secret key exchange, which this program "
                   "requires; have the server's administrator enable TLS 1.2 with "
                   "ECDHE cipher suites")
            .arg(serverName, facts.handshakeError);
    }
    // Reached when the handshake was tried but not completed, and neither the certificate nor a
    // known sign in the error explains it.
    return QStringLiteral(
               "The TLS handshake with the server %1 broke (%2), so the login was not "
               "sent: the server, or something between, ended the encrypted "
               "connection; try again, and if it persists have the network and the "
               "server's TLS settings checked")
        .arg(serverName, facts.handshakeError.isEmpty() ? QStringLiteral("no reason given")
                                                        : facts.handshakeError);
}

QString tlsAcceptanceNote(const TlsFacts& facts) {
    const PeerCertificate& c = facts.certificate;
    // With both lists empty, a name that matched can only have matched the CN. An unchecked name
    // gives no note.
    if (!facts.certificateSeen || !facts.nameChecked || !facts.nameMatched ||
        !c.dnsNames.isEmpty() || !c.ipAddresses.isEmpty()) {
        return QString();
    }
    return QStringLiteral(
               "Atenção, o certificado do servidor nomeia %1 apenas no CN (sem "
               "subjectAltName): aceito como fazem os drivers da Microsoft; peça um "
               "certificado com subjectAltName ao administrador do servidor.")
        .arg(facts.nameWanted);
}

QString tlsDetailsUnavailable() {
    // Starts with a space so that it can be joined straight onto the end of a refusal.
    return QStringLiteral(
        " (the certificate's subject, issuer, dates and names cannot be shown: "
        "this build's TLS library does not give them to the program)");
}

}  // namespace qm
