#include "common/LoginSecurity.h"

namespace qm {

QString encryptionName(Encryption encryption) {
    switch (encryption) {
        case Encryption::Optional:
            return QStringLiteral("optional");
        case Encryption::Strict:
            return QStringLiteral("strict");
        case Encryption::Mandatory:
            break;
    }
    return QStringLiteral("mandatory");
}

std::optional<Encryption> parseEncryption(const QString& name) {
    for (Encryption e : {Encryption::Mandatory, Encryption::Optional, Encryption::Strict}) {
        if (name == encryptionName(e)) {
            return e;
        }
    }
    return std::nullopt;
}

}  // namespace qm
