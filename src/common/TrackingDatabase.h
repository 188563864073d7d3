#pragma once

#include <QString>

namespace qm {

// The database the program brings up to a release, which also holds its tracking tables. The
// login makes it current; every statement of the program's own names it from here.
inline const QString& trackingDatabase() {
    static const QString name = QStringLiteral("dbVantorel");
    return name;
}

}  // namespace qm
