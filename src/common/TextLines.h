#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>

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
    // The lines as a log file holds them, UTF-8 with CR LF after each, handed to `write` in
    // pieces; a store that keeps them that way hands them over without building the list.
    virtual void writeCrLf(const std::function<void(QByteArrayView)>& write) const;
};

inline void TextLines::writeCrLf(const std::function<void(QByteArrayView)>& write) const {
    QByteArray chunk;
    for (const QString& line : lines()) {
        chunk += line.toUtf8();
        chunk += "\r\n";
        if (chunk.size() >= (1 << 20)) {
            write(chunk);
            chunk.clear();
        }
    }
    write(chunk);
}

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
