#pragma once

#include <QString>

#include "catalogue/CatalogueTree.h"
#include "common/TextLines.h"

namespace qm {

// Fills the viewer for the tree's selected node: nothing selected leaves it alone; a set node
// empties it; a missing script shows an empty line and the not-found message; a present script
// shows its file, read anew.
void ShowScript(const CatalogueTree& catalogue, const QString& appDir, TextLines& viewer);

}  // namespace qm
