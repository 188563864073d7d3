#pragma once

#include <QString>
#include <QStringList>

namespace qm {

// The lines of a text control (the log memo, the script viewer). The logic writes through this
// interface; the window binds it to a widget, tests and the console without a window use
// MemoryLines.
class TextLines {
public:
    virtual ~TextLines() = default;
    virtual void clear() = 0;
    virtual void append(const QString& line) = 0;
    virtual void setLines(const QStringList& lines) = 0;
    virtual QStringList lines() const = 0;
};

class MemoryLines : public TextLines {
public:
    void clear() override { m_lines.clear(); }
    void append(const QString& line) override { m_lines.append(line); }
    void setLines(const QStringList& lines) override { m_lines = lines; }
    QStringList lines() const override { return m_lines; }

private:
    QStringList m_lines;
};

}  // namespace qm
