#include "catalogue/ScriptViewer.h"

#include "common/TextFile.h"

namespace qm {

void ShowScript(const CatalogueTree& tv, const QString& appDir, TextLines& viewer) {
    const std::optional<int> selected = tv.selected();
    if (!selected) {
        return;
    }
    viewer.clear();
    if (tv.isSet(*selected)) {
        return;
    }
    // The state stored at loading is trusted; the file system is not asked again.
    if (tv.node(*selected).state == nsMissing) {
        viewer.append(QString());
        viewer.append(QStringLiteral("Arquivo não econtrado !!!!!!!!!!!"));
        return;
    }
    viewer.setLines(readTextLines(tv.scriptPath(appDir, *selected)));
}

}  // namespace qm
