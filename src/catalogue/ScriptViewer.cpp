#include "catalogue/ScriptViewer.h"

#include "common/TextFile.h"

namespace qm {

void ShowScript(const CatalogueTree& catalogue, const QString& appDir, TextLines& viewer) {
    const std::optional<int> selected = catalogue.selected();
    if (!selected) {
        return;
    }
    viewer.clear();
    if (catalogue.isSet(*selected)) {
        return;
    }
    // The state stored at loading is trusted; the file system is not asked again.
    if (catalogue.node(*selected).state == nsMissing) {
        viewer.append(QString());
        viewer.append(QStringLiteral("Arquivo não econtrado !!!!!!!!!!!"));
        return;
    }
    viewer.setLines(readTextLines(catalogue.scriptPath(appDir, *selected)));
}

}  // namespace qm
