#include "console/cli/Terminal.h"

#include <QByteArray>

#include "console/cli/StopSignals.h"
#include "platform/Console.h"

namespace qm::cli {

ConsoleStreams ConsoleStreams::standard() {
    ConsoleStreams streams;
    streams.inTerminal = platform::isTerminal(streams.in);
    streams.errTerminal = platform::isTerminal(streams.err);
    return streams;
}

void writeText(std::FILE* stream, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    std::fflush(stream);
}

void writeLine(std::FILE* stream, const QString& line) {
    writeText(stream, line + u'\n');
}

void writeLineBytes(std::FILE* stream, QByteArrayView utf8) {
    std::fwrite(utf8.data(), 1, static_cast<size_t>(utf8.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::optional<QString> readLine(std::FILE* in) {
    QByteArray bytes;
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        bytes += static_cast<char>(c);
    }
    if (c == EOF && bytes.isEmpty()) {
        return std::nullopt;
    }
    if (bytes.endsWith('\r')) {
        bytes.chop(1);
    }
    return QString::fromUtf8(bytes);
}

std::optional<QString> readHidden(const ConsoleStreams& streams, const QString& prompt) {
    if (!streams.inTerminal) {
        return std::nullopt;
    }
    std::optional<QString> answer;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        platform::EchoOff echoOff(streams.in, endingSignalExitCode());
        writeText(streams.err, prompt);
        answer = readLine(streams.in);
    }
    // The typed line break was not echoed either.
    writeText(streams.err, QStringLiteral("\n"));
    return answer;
}

}  // namespace qm::cli
