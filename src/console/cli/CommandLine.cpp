#include "console/cli/CommandLine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <exception>
#include <optional>

#include "catalogue/ReadPatchVersion.h"
#include "common/Error.h"
#include "console/TForm1.h"
#include "console/cli/CliOptions.h"
#include "console/cli/ConsoleLines.h"
#include "console/cli/ConsoleWindowOps.h"
#include "console/cli/ProgressLine.h"
#include "console/cli/StatusReport.h"
#include "console/cli/StopSignals.h"
#include "console/cli/Terminal.h"
#include "platform/Console.h"

namespace qm::cli {

namespace {

const QString kPrefix = QStringLiteral("quillmark: ");

// The error as the log writes it; one that concerns a file its message does not name is
// preceded by the file's path.
QString errorText(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) {
        return error->file().isEmpty() ? error->text()
                                       : error->file() + QStringLiteral(": ") + error->text();
    }
    return kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
}

// The program file the form takes its folder from: the executable, or its name inside --dir.
std::optional<QString> programFilePath(const CliOptions& options) {
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    if (options.dir.isEmpty()) {
        return executable;
    }
    const QFileInfo dir(options.dir);
    if (!dir.isDir()) {
        return std::nullopt;
    }
    return QDir::toNativeSeparators(
        QDir(dir.absoluteFilePath()).absoluteFilePath(QFileInfo(executable).fileName()));
}

int exitCodeFor(PatchOutcome outcome, int32_t errorCount) {
    switch (outcome) {
        case PatchOutcome::Finished:
            return errorCount > 0 ? ExitFailedBatches : ExitFinished;
        case PatchOutcome::Cancelled:
        case PatchOutcome::MissingFiles:
        case PatchOutcome::LockHeld:
            return ExitRefused;
        case PatchOutcome::NotRun:
        case PatchOutcome::Stopped:
            break;
    }
    return ExitStopped;
}

// An error that left the run: a refusal stays a refusal (the logout after it failed); anything
// else stopped the run, also a finished run whose log could not be saved.
int exitCodeAfterError(PatchOutcome outcome) {
    return exitCodeFor(outcome, 0) == ExitRefused ? ExitRefused : ExitStopped;
}

// The form with its console presentation, from the first show to the logout.
class ConsoleSession {
public:
    ConsoleSession(const CliOptions& options, const ConsoleStreams& streams, QString password)
        : m_options(options),
          m_streams(streams),
          m_progress(streams.err, streams.errTerminal && options.command == Command::Patch,
                     [this] { return m_form.ErrorCount; }),
          // status keeps standard output for its report; its log goes to standard error
          m_memo1(options.command == Command::Patch ? streams.out : streams.err, m_progress),
          m_ops(inputs(options, std::move(password)), {options.yes, options.allowOlderRelease},
                streams, m_progress),
          m_form(m_ops, m_memo1, m_memo2) {
        m_ops.setCatalogue(&m_form.tv);
        m_form.DBConn.BatchTimeout = std::chrono::seconds(options.batchTimeout);
        installStopSignals(m_form.RunStop, ExitRefused, ExitStopped);
    }
    ~ConsoleSession() { installStopSignals(noRun(), ExitRefused, ExitStopped); }
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Before and after the session there is no run to stop: a signal ends the process.
    static StopRequest& noRun() {
        static StopRequest none;
        return none;
    }

    bool show(const QString& programFile) {
        return guarded([&] { m_form.FormShow(programFile); });
    }

    bool login() {
        const bool ran = guarded([&] { m_form.btnLoginClick(); });
        if (ran && m_ops.loginFlag() != 0) {
            return true;
        }
        const QStringList log = m_memo1.lines();
        writeLine(m_streams.err,
                  kPrefix + QStringLiteral("login failed") +
                      (ran && !log.isEmpty() ? QStringLiteral(": ") + log.last() : QString()));
        return false;
    }

    int patch() {
        int code = ExitFinished;
        try {
            m_form.btnPatchClick();
            code = exitCodeFor(m_form.LastPatchOutcome, m_form.ErrorCount);
        } catch (const std::exception& e) {
            m_progress.finish();
            writeLine(m_streams.err, errorText(e));
            code = exitCodeAfterError(m_form.LastPatchOutcome);
        }
        m_progress.finish();
        return code;
    }

    int status() {
        std::optional<StatusReport> report;
        if (!guarded([&] { report = collectStatus(m_form); })) {
            return ExitStopped;
        }
        writeText(m_streams.out,
                  m_options.json ? QString::fromUtf8(statusJson(*report)) : statusText(*report));
        return ExitFinished;
    }

    // The run logs out when it finishes or is cancelled; after a refusal or an error the
    // command line still ends the session as the login button would.
    void logOut() {
        if (m_ops.loginFlag() != 0) {
            guarded([&] { m_form.btnLoginClick(); });
        }
    }

private:
    static OperatorInputs inputs(const CliOptions& options, QString password) {
        return {options.server, options.port, options.windowsAuth ? 1 : 0,
                options.windowsAuth ? QString() : options.user, std::move(password),
                options.security};
    }

    // Runs the step; an error that leaves it is written to standard error.
    template <typename Step>
    bool guarded(Step step) {
        try {
            step();
            return true;
        } catch (const std::exception& e) {
            m_progress.finish();
            writeLine(m_streams.err, errorText(e));
            return false;
        }
    }

    const CliOptions& m_options;
    ConsoleStreams m_streams;
    ProgressLine m_progress;
    ConsoleLines m_memo1;
    MemoryLines m_memo2;
    ConsoleWindowOps m_ops;
    TForm1 m_form;
};

std::optional<QString> password(const CliOptions& options, const ConsoleStreams& streams) {
    if (options.windowsAuth) {
        return QString();
    }
    if (qEnvironmentVariableIsSet("QUILLMARK_PASSWORD")) {
        return qEnvironmentVariable("QUILLMARK_PASSWORD");
    }
    return readHidden(streams,
                      QStringLiteral("Password for %1 on %2: ").arg(options.user, options.server));
}

int runSession(const CliOptions& options, const ConsoleStreams& streams) {
    const std::optional<QString> programFile = programFilePath(options);
    if (!programFile) {
        writeLine(streams.err, kPrefix + QStringLiteral("no such directory: ") + options.dir);
        return ExitRefused;
    }
    if (options.command == Command::Patch && !options.yes && !streams.inTerminal) {
        writeLine(streams.err, kPrefix + QStringLiteral("refused: no terminal to answer the "
                                                        "confirmations on; pass --yes to answer "
                                                        "them with yes"));
        return ExitRefused;
    }
    const std::optional<QString> secret = password(options, streams);
    if (!secret) {
        writeLine(streams.err, kPrefix + QStringLiteral("no password: set QUILLMARK_PASSWORD or "
                                                        "run on a terminal to type it"));
        return ExitRefused;
    }
    ConsoleSession session(options, streams, *secret);
    if (!session.show(*programFile)) {
        return ExitRefused;
    }
    if (!session.login()) {
        session.logOut();
        return ExitLoginFailed;
    }
    const int code = options.command == Command::Patch ? session.patch() : session.status();
    session.logOut();
    return code;
}

int printVersion(const CliOptions& options, const ConsoleStreams& streams) {
    writeLine(streams.out, QStringLiteral("Quillmark 3.1"));
    const std::optional<QString> programFile = programFilePath(options);
    if (!programFile) {
        writeLine(streams.err, kPrefix + QStringLiteral("no such directory: ") + options.dir);
        return ExitRefused;
    }
    int32_t version = 0;
    try {
        ReadPatchVersion(
            QDir::toNativeSeparators(QFileInfo(*programFile).absolutePath()) + QDir::separator(),
            [&](const QString& text) { writeLine(streams.out, text); }, version);
    } catch (const std::exception& e) {
        writeLine(streams.err, errorText(e));
        return ExitRefused;
    }
    return ExitFinished;
}

}  // namespace

bool wantsWindow(int argc) {
    return argc <= 1;
}

int reportNoDisplay() {
    writeLine(stderr, kPrefix + QStringLiteral("no display to open the window on; use "
                                               "'quillmark --help' for the command line"));
    return ExitRefused;
}

int runCommandLine(int argc, char** argv) {
    // Also keeps a reader of standard output that goes away (a pipe into head) from killing the
    // process in the middle of a script; the log file still gets every line.
    const platform::ConsoleSession console;
    installStopSignals(ConsoleSession::noRun(), ExitRefused, ExitStopped);
    QCoreApplication app(argc, argv);
    const ConsoleStreams streams = ConsoleStreams::standard();
    const ParseResult parsed = parseArguments(QCoreApplication::arguments().mid(1));
    if (!parsed.options) {
        writeLine(streams.err, kPrefix + parsed.error);
        writeLine(streams.err, QStringLiteral("Try 'quillmark --help'."));
        return ExitRefused;
    }
    switch (parsed.options->command) {
        case Command::Help:
        case Command::Window:
            writeText(streams.out, usageText());
            return ExitFinished;
        case Command::Version:
            return printVersion(*parsed.options, streams);
        case Command::Patch:
        case Command::Status:
            break;
    }
    return runSession(*parsed.options, streams);
}

}  // namespace qm::cli
