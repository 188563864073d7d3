#pragma once

#include <QString>

#include "common/LoginSecurity.h"
#include "platform/TlsFacts.h"

namespace qm {

// Why a login's TLS handshake or certificate was refused, as one line that names the certificate
// and what fixes it; empty when the handshake did not get far enough to tell (then the probes
// decide) or passed.
QString tlsRefusal(const platform::TlsFacts& facts, const QString& serverName,
                   const LoginSecurity& security);

// A log line for a certificate that was accepted by its CN alone (no subjectAltName); empty
// otherwise.
QString tlsAcceptanceNote(const platform::TlsFacts& facts);

// Appended to a refusal where the build's TLS library gives the program nothing of the
// certificate.
QString tlsDetailsUnavailable();

}  // namespace qm
