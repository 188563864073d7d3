#include "platform/TlsFacts.h"

namespace qm::platform {

namespace {
// Below this an RSA key no longer gives the 112-bit strength current guidance asks for.
constexpr int MinimumRsaBits = 2048;
}  // namespace

PolicyRefusal keyPolicy(const PeerCertificate& certificate) {
    if (certificate.keyAlgorithm == QLatin1String("RSA") && certificate.keyBits > 0 &&
        certificate.keyBits < MinimumRsaBits) {
        return PolicyRefusal::WeakKey;
    }
    return PolicyRefusal::None;
}

PolicyRefusal certificatePolicy(const PeerCertificate& certificate) {
    if (const PolicyRefusal key = keyPolicy(certificate); key != PolicyRefusal::None) {
        return key;
    }
    if (certificate.hasKeyUsageList && !certificate.serverAuthentication) {
        return PolicyRefusal::NotForServers;
    }
    return PolicyRefusal::None;
}

}  // namespace qm::platform
