/*
 * Resolves a catalogue node into the names and path a run works with, and formats its log title.
 */
#include "execution/ScriptAtHand.h"

#include "catalogue/CatalogueTree.h"
#include "common/FieldEscape.h"

namespace qm {

QString ScriptAtHand::title() const {
    return escapeField(set) + QLatin1Char('\\') + escapeField(name);
}

// Leaves md5, sha256 and loadError empty until the file is read.
ScriptAtHand resolveScript(const CatalogueTree& catalogue, const QString& appDir, int node) {
    const CatalogueNode& script = catalogue.node(node);
    ScriptAtHand s;
    s.node = node;
    s.set = catalogue.node(script.parent).text;
    s.name = script.text;
    s.path = catalogue.scriptPath(appDir, node);
    return s;
}

}  // namespace qm
