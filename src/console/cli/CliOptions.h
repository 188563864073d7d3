#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "common/LoginSecurity.h"

namespace qm::cli {

enum class Command { Window, Help, Version, Patch, Status, Resolve, Plan, Baseline };

// What the command line asks for. The password is never among it.
struct CliOptions {
    Command command = Command::Window;
    QString server;
    QString port = QStringLiteral("1433");
    QString user;
    bool windowsAuth = false;
    bool yes = false;
    bool allowOlderRelease = false;
    bool json = false;
    // --rerun-interrupted: a script interrupted in an earlier run may run again.
    bool rerunInterrupted = false;
    // resolve --applied SET\SCRIPT: the script to mark as applied.
    QString applied;
    // resolve --as-interrupted: record the fingerprint the interrupted run had, whatever the
    // file is now.
    bool asInterrupted = false;
    // plan --out FILE: the T-SQL text goes there.
    QString out;
    // patch --plan ID|FILE: the plan the run must still be.
    QString plan;
    // patch --report FILE: the run report page goes there.
    QString report;
    // baseline --all, or --through SET\SCRIPT.
    bool all = false;
    QString through;
    QString dir;  // empty: the executable's folder
    // --batch-timeout: seconds a batch may run before it is cancelled at the server; 0: no limit.
    int batchTimeout = 0;
    // --reply-timeout: seconds the server may leave one of the program's own statements
    // unanswered before the connection is dropped; 0: the default.
    int replyTimeout = 0;
    // --encrypt, --trust-server-certificate, --ca-file, --host-name-in-certificate
    LoginSecurity security;
};

struct ParseResult {
    std::optional<CliOptions> options;
    QString error;  // why the arguments were refused; empty when options is set
    // When refused: what had been read of them, the command and --json included.
    CliOptions given;
};

// The arguments after the program name. No arguments at all means the window.
ParseResult parseArguments(const QStringList& arguments);

QString usageText();

}  // namespace qm::cli
