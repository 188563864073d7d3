#pragma once

#include <QByteArrayView>
#include <QString>
#include <cstdio>
#include <optional>

namespace qm::cli {

// The standard streams the command line talks through, and which of them are terminals.
struct ConsoleStreams {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool inTerminal = false;
    bool errTerminal = false;

    static ConsoleStreams standard();
};

// Writes the text as UTF-8 and flushes, so a reader of a pipe sees it at once.
void writeText(std::FILE* stream, const QString& text);
void writeLine(std::FILE* stream, const QString& line);
// The UTF-8 bytes of one line, then LF; flushed.
void writeLineBytes(std::FILE* stream, QByteArrayView utf8);

// One line of input without its line break; nullopt at the end of the input.
std::optional<QString> readLine(std::FILE* in);

// Asks on the terminal with echo turned off for the answer; nullopt when input is not a
// terminal or ends.
std::optional<QString> readHidden(const ConsoleStreams& streams, const QString& prompt);

}  // namespace qm::cli
