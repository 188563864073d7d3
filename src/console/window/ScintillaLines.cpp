#include "console/window/ScintillaLines.h"

#include "console/window/ScriptEditor.h"

namespace qm {

void ScintillaLines::clear() {
    m_editor.loadLines({});
}

void ScintillaLines::append(const QString& line) {
    m_editor.appendLoadedLine(line);
}

void ScintillaLines::setLines(const QStringList& lines) {
    m_editor.loadLines(lines);
}

QStringList ScintillaLines::lines() const {
    return m_editor.textLines();
}

}  // namespace qm
