#pragma once

#include <QString>

#include "catalogue/CatalogueTree.h"

namespace qm {

// Appends a set node and its script nodes for every "*.patch" entry of appDir (any case, any
// kind of entry), sorted by name case-insensitively, then case-sensitively. A script node is
// present when its script path, looked up as locate() does, is a regular file. A list file that
// cannot be opened stops the load with the open error; sets added before it stay.
void LoadCatalogue(const QString& appDir, CatalogueTree& catalogue);

}  // namespace qm
