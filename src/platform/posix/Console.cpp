#include "platform/Console.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace qm::platform {

struct ConsoleSession::Saved {
    void (*brokenPipe)(int) = SIG_DFL;
};

ConsoleSession::ConsoleSession() : m_saved(std::make_unique<Saved>()) {
    // A reader of standard output that goes away (a pipe into head) must not kill the process
    // in the middle of a script; the log file still gets every line.
    m_saved->brokenPipe = std::signal(SIGPIPE, SIG_IGN);
}

ConsoleSession::~ConsoleSession() {
    std::signal(SIGPIPE, m_saved->brokenPipe);
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

int terminalColumns(std::FILE* stream) {
    winsize size{};
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

namespace {

// The terminal settings to put back when a signal ends the process while echo is off, so an
// interrupted password prompt does not leave the shell without echo.
int g_echoFd = -1;
termios g_echoSaved{};
int g_echoExitCode = 2;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreEchoAndEnd(int) {
    tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
    _exit(g_echoExitCode);
}

}  // namespace

struct EchoOff::State {
    int fd = -1;
    termios saved{};
    bool active = false;
    void (*handlers[std::size(kEndingSignals)])(int) = {};
};

EchoOff::EchoOff(std::FILE* in, int exitCode) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.fd = fileno(in);
    if (tcgetattr(s.fd, &s.saved) != 0) {
        s.fd = -1;
        return;
    }
    g_echoFd = s.fd;
    g_echoSaved = s.saved;
    g_echoExitCode = exitCode;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        s.handlers[i] = std::signal(kEndingSignals[i], restoreEchoAndEnd);
    }
    termios quiet = s.saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW: a password typed ahead of the prompt is kept, not flushed.
    s.active = tcsetattr(s.fd, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
    State& s = *m_state;
    if (s.fd < 0) {
        return;
    }
    if (s.active) {
        tcsetattr(s.fd, TCSANOW, &s.saved);
    }
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        std::signal(kEndingSignals[i], s.handlers[i]);
    }
    g_echoFd = -1;
}

}  // namespace qm::platform
