#pragma once

#include "common/TextLines.h"

namespace qm {

class ScriptEditor;

// The script viewer's lines, as the catalogue fills and clears them.
class ScintillaLines : public TextLines {
public:
    explicit ScintillaLines(ScriptEditor& editor) : m_editor(editor) {}

    void clear() override;
    void append(const QString& line) override;
    void setLines(const QStringList& lines) override;
    QStringList lines() const override;

private:
    ScriptEditor& m_editor;
};

}  // namespace qm
