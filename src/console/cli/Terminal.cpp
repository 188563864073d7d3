#include "console/cli/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <QByteArray>

#include <csignal>
#include <iterator>
#include "console/cli/StopSignals.h"

namespace qm::cli {

namespace {

// The terminal settings to put back when a signal ends the process while echo is off, so an
// interrupted password prompt does not leave the shell without echo.
int g_echoFd = -1;
termios g_echoSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreEchoAndEnd(int) {
    tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
    _exit(endingSignalExitCode());
}

// Turns the terminal's echo off for its lifetime.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        if (tcgetattr(m_fd, &m_saved) != 0) {
            return;
        }
        g_echoFd = m_fd;
        g_echoSaved = m_saved;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            m_handlers[i] = std::signal(kEndingSignals[i], restoreEchoAndEnd);
        }
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSANOW: a password typed ahead of the prompt is kept, not flushed.
        m_active = tcsetattr(m_fd, TCSANOW, &quiet) == 0;
    }
    ~EchoOff() {
        if (g_echoFd < 0) {
            return;
        }
        if (m_active) {
            tcsetattr(m_fd, TCSANOW, &m_saved);
        }
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            std::signal(kEndingSignals[i], m_handlers[i]);
        }
        g_echoFd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
    void (*m_handlers[std::size(kEndingSignals)])(int) = {};
};

}  // namespace

ConsoleStreams ConsoleStreams::standard() {
    ConsoleStreams streams;
    streams.inTerminal = isatty(STDIN_FILENO) == 1;
    streams.errTerminal = isatty(STDERR_FILENO) == 1;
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
        EchoOff echoOff(fileno(streams.in));
        writeText(streams.err, prompt);
        answer = readLine(streams.in);
    }
    // The typed line break was not echoed either.
    writeText(streams.err, QStringLiteral("\n"));
    return answer;
}

}  // namespace qm::cli
