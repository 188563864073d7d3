#pragma once

#include <QStringList>

#include "catalogue/CatalogueTree.h"

namespace qm::test {

// The tree as one text per node: "S name" for a set, "  name" for a script, each followed by
// " !" when missing. Shows a whole catalogue in one comparison.
inline QStringList dump(const CatalogueTree& tv) {
    QStringList out;
    for (int i = 0; i < tv.count(); ++i) {
        const CatalogueNode& n = tv.node(i);
        QString line = (n.parent < 0 ? QStringLiteral("S ") : QStringLiteral("  ")) + n.text;
        if (n.state == nsMissing) {
            line += QStringLiteral(" !");
        }
        out << line;
    }
    return out;
}

}  // namespace qm::test
