#pragma once

// GnuTLS as loaded with the client library; the program itself never links it, and takes the
// functions' types and codes from GnuTLS's own header.
#include <gnutls/gnutls.h>

namespace qm::platform {

// The address of GnuTLS's own function `name`, or null when nothing in the process loaded
// GnuTLS. Only code of the client library calls the exported functions that look one up, so it
// is always loaded by then.
void* gnuTlsSymbol(const char* name);

// GnuTLS's own function `name`, typed as its header declares it.
template <typename Function>
Function* realGnuTls(const char* name) {
    return reinterpret_cast<Function*>(gnuTlsSymbol(name));
}

}  // namespace qm::platform

#define QM_GNUTLS(name) ::qm::platform::realGnuTls<decltype(::name)>(#name)
