#include "platform/Console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

namespace qm::platform {

namespace {

HANDLE handleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool consoleMode(HANDLE handle, DWORD* mode) {
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, mode) != 0;
}

}  // namespace

struct ConsoleSession::Saved {
    UINT inputCodePage = 0;
    UINT outputCodePage = 0;
    HANDLE err = INVALID_HANDLE_VALUE;
    DWORD errMode = 0;
    bool errModeChanged = false;
};

ConsoleSession::ConsoleSession() : m_saved(std::make_unique<Saved>()) {
    Saved& s = *m_saved;
    // Output is UTF-8 bytes, as on every system; text mode would add CRs and stop at Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    s.inputCodePage = GetConsoleCP();
    s.outputCodePage = GetConsoleOutputCP();
    if (s.inputCodePage != 0) {
        SetConsoleCP(CP_UTF8);
    }
    if (s.outputCodePage != 0) {
        SetConsoleOutputCP(CP_UTF8);
    }
    // The progress line redraws itself with escape sequences.
    s.err = handleOf(stderr);
    if (consoleMode(s.err, &s.errMode)) {
        s.errModeChanged =
            SetConsoleMode(s.err, s.errMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
}

ConsoleSession::~ConsoleSession() {
    const Saved& s = *m_saved;
    std::fflush(nullptr);
    if (s.errModeChanged) {
        SetConsoleMode(s.err, s.errMode);
    }
    // The console's code pages outlive the process: give the shell its own back.
    if (s.inputCodePage != 0) {
        SetConsoleCP(s.inputCodePage);
    }
    if (s.outputCodePage != 0) {
        SetConsoleOutputCP(s.outputCodePage);
    }
}

bool isTerminal(std::FILE* stream) {
    DWORD mode = 0;
    return consoleMode(handleOf(stream), &mode);
}

int terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handleOf(stream), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

// The console mode to put back when Ctrl+C or closing the console ends the process while echo
// is off, so the shell does not go on without echo.
std::atomic<HANDLE> g_echoInput{INVALID_HANDLE_VALUE};
std::atomic<DWORD> g_echoSaved{0};
std::atomic<int> g_echoExitCode{2};

BOOL WINAPI restoreEcho(DWORD) {
    const HANDLE input = g_echoInput.load();
    if (input != INVALID_HANDLE_VALUE) {
        SetConsoleMode(input, g_echoSaved.load());
    }
    ExitProcess(static_cast<UINT>(g_echoExitCode.load()));
}

}  // namespace

struct EchoOff::State {
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD saved = 0;
    bool active = false;
};

EchoOff::EchoOff(std::FILE* in, int exitCode) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    const HANDLE input = handleOf(in);
    if (!consoleMode(input, &s.saved)) {
        return;
    }
    s.input = input;
    g_echoSaved = s.saved;
    g_echoExitCode = exitCode;
    g_echoInput = input;
    SetConsoleCtrlHandler(restoreEcho, TRUE);
    s.active = SetConsoleMode(input, s.saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
    const State& s = *m_state;
    if (s.input == INVALID_HANDLE_VALUE) {
        return;
    }
    if (s.active) {
        SetConsoleMode(s.input, s.saved);
    }
    SetConsoleCtrlHandler(restoreEcho, FALSE);
    g_echoInput = INVALID_HANDLE_VALUE;
}

}  // namespace qm::platform
