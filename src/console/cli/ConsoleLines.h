#pragma once

#include <QByteArray>
#include <QStringList>
#include <cstdio>

#include "common/TextLines.h"

namespace qm::cli {

class ProgressLine;

// The log memo of the command line: keeps the lines for the log file, as the window's memo
// does, and writes each line to `out` as it is added. The lines are kept as the file will hold
// them, UTF-8 with CR LF after each: the log of a run whose failed batches hold a large script
// then takes about that script's size, not twice it plus a string per line.
class ConsoleLines : public TextLines {
public:
    ConsoleLines(std::FILE* out, ProgressLine& progress) : m_out(out), m_progress(progress) {}

    // The lines already written stay written; only the kept lines go.
    void clear() override { m_text.clear(); }
    void append(const QString& line) override;
    void setLines(const QStringList& lines) override;
    QStringList lines() const override;
    void writeCrLf(const std::function<void(QByteArrayView)>& write) const override {
        write(m_text);
    }

private:
    std::FILE* m_out;
    ProgressLine& m_progress;
    QByteArray m_text;
};

}  // namespace qm::cli
