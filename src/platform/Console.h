#pragma once

#include <cstdio>
#include <memory>

namespace qm::platform {

// Sets the process up for a command line: a reader of standard output that goes away must
// not end the process; on Windows the console speaks UTF-8 and understands escape sequences,
// and the standard streams write bytes unchanged. Puts back what it changed when it goes.
class ConsoleSession {
public:
    ConsoleSession();
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

bool isTerminal(std::FILE* stream);
// The terminal's width in columns; 0 when unknown.
int terminalColumns(std::FILE* stream);

// Turns the terminal's echo off for its lifetime. A signal or console event that ends the
// process meanwhile puts the echo back first, then ends it with exitCode.
class EchoOff {
public:
    EchoOff(std::FILE* in, int exitCode);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace qm::platform
