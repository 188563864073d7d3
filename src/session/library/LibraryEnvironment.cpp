#include "session/library/LibraryEnvironment.h"

#include <QtGlobal>

namespace qm {

const QStringList& libraryEnvironmentVariables() {
    static const QStringList names{
        // FreeTDS: protocol version, server and port, where its configuration is, its dumps.
        QStringLiteral("TDSVER"),
        QStringLiteral("TDSHOST"),
        QStringLiteral("TDSPORT"),
        QStringLiteral("TDSQUERY"),
        QStringLiteral("DSQUERY"),
        QStringLiteral("FREETDSCONF"),
        QStringLiteral("FREETDS"),
        QStringLiteral("SYBASE"),
        QStringLiteral("TDSDUMP"),
        QStringLiteral("TDSDUMPCONFIG"),
        // The TLS layer: session keys written out, debug output, a weaker priority list.
        QStringLiteral("SSLKEYLOGFILE"),
        QStringLiteral("GNUTLS_KEYLOGFILE"),
        QStringLiteral("GNUTLS_DEBUG_LEVEL"),
        QStringLiteral("GNUTLS_SYSTEM_PRIORITY_FILE"),
    };
    return names;
}

QStringList clearLibraryEnvironment() {
    QStringList wasSet;
    for (const QString& name : libraryEnvironmentVariables()) {
        const QByteArray key = name.toLatin1();
        // An empty value counts: the library acts on some of them (TDSDUMP) even then.
        if (qEnvironmentVariableIsSet(key.constData())) {
            wasSet << name;
            qunsetenv(key.constData());
        }
    }
    return wasSet;
}

}  // namespace qm
