#pragma once

#include <QString>
#include <optional>

namespace qm {

// How the session is protected on the wire.
enum class Encryption {
    Mandatory,  // the whole session in TLS; a server that cannot encrypt is refused
    Optional,   // TLS when the server offers it, else in clear
    Strict,     // TLS before any TDS byte (TDS 8.0)
};

// The login's choices about encryption and the server's certificate. No secret among them.
struct LoginSecurity {
    Encryption encryption = Encryption::Mandatory;
    // Believe any certificate the server shows; the run's log says so.
    bool trustServerCertificate = false;
    QString caFile;                 // an authority trusted besides the system's; empty: none
    QString hostNameInCertificate;  // empty: the server name as typed
};

// "mandatory", "optional", "strict": the names the command line and the settings use.
QString encryptionName(Encryption encryption);
std::optional<Encryption> parseEncryption(const QString& name);

}  // namespace qm
