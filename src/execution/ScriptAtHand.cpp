#include "execution/ScriptAtHand.h"

#include "catalogue/CatalogueTree.h"
#include "common/FieldEscape.h"

namespace qm {

QString ScriptAtHand::title() const {
    return escapeField(set) + QLatin1Char('\\') + escapeField(name);
}

ScriptAtHand resolveScript(const CatalogueTree& tv, const QString& appDir, int node) {
    const CatalogueNode& script = tv.node(node);
    ScriptAtHand s;
    s.node = node;
    s.set = tv.node(script.parent).text;
    s.name = script.text;
    s.path = tv.scriptPath(appDir, node);
    return s;
}

}  // namespace qm
