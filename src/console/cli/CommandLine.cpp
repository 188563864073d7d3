#include "console/cli/CommandLine.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <chrono>
#include <exception>
#include <optional>

#include "catalogue/ReadPatchVersion.h"
#include "common/Error.h"
#include "common/Secret.h"
#include "console/ReleaseFolder.h"
#include "console/TForm1.h"
#include "console/cli/CliOptions.h"
#include "console/cli/ConsoleLines.h"
#include "console/cli/ConsoleWindowOps.h"
#include "console/cli/PatchReport.h"
#include "console/cli/ProgressLine.h"
#include "console/cli/RunReportPage.h"
#include "console/cli/StatusReport.h"
#include "console/cli/StopSignals.h"
#include "console/cli/Terminal.h"
#include "execution/PlanText.h"
#include "execution/Refusals.h"
#include "platform/Console.h"
#include "platform/ProcessGuard.h"
#include "session/tracking/PatchLock.h"

namespace qm::cli {

namespace {

const QString kPrefix = QStringLiteral("quillmark: ");

}  // namespace

// One that concerns a file its message does not name is preceded by the file's path.
QString errorText(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) {
        return error->file().isEmpty() ? error->text()
                                       : error->file() + QStringLiteral(": ") + error->text();
    }
    return kind::Library + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
}

namespace {

// A log line's message without its time and an error's kind: the log above already has them.
QString messageOf(const QString& logLine) {
    const QString arrow = QStringLiteral(" -> ");
    const qsizetype at = logLine.indexOf(arrow);
    QString message = at < 0 ? logLine : logLine.mid(at + arrow.size());
    for (const QString& kind : {kind::Database, kind::Library}) {
        if (message.startsWith(kind + QStringLiteral(": "))) {
            return message.mid(kind.size() + 2);
        }
    }
    return message;
}

// The program file the form takes its folder from: the executable, or its name inside --dir,
// or, for the installed program, inside the current folder.
std::optional<QString> programFilePath(const CliOptions& options) {
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    if (options.dir.isEmpty()) {
        return isInstalledProgram(executable) ? programFileIn(QDir::currentPath(), executable)
                                              : executable;
    }
    if (!QFileInfo(options.dir).isDir()) {
        return std::nullopt;
    }
    return programFileIn(options.dir, executable);
}

}  // namespace

int exitCodeFor(PatchOutcome outcome, int32_t errorCount) {
    switch (outcome) {
        case PatchOutcome::Finished:
            return errorCount > 0 ? ExitFailedBatches : ExitFinished;
        case PatchOutcome::Cancelled:
        case PatchOutcome::MissingFiles:
        case PatchOutcome::LockHeld:
        case PatchOutcome::Interrupted:
        case PatchOutcome::PlanChanged:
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

// Why a patch run that got past the login ended as it did.
PatchEnding patchEnding(const TForm1& form, int code, const QString& error) {
    switch (form.LastPatchOutcome) {
        case PatchOutcome::LockHeld:
            return {QStringLiteral("lockHeld"), otherPatchRunningMessage()};
        case PatchOutcome::MissingFiles:
            return form.tv.anyMissing()
                       ? PatchEnding{QStringLiteral("missingFiles"), refusalText(Refusal::Missing)}
                       : PatchEnding{QStringLiteral("unrecordableScripts"),
                                     refusalText(Refusal::Unrecordable)};
        case PatchOutcome::Cancelled:
            return form.PatchVersion < form.DbPatchVersion
                       ? PatchEnding{QStringLiteral("olderRelease"),
                                     refusalText(Refusal::OlderRelease, form.DbPatchVersion)}
                       : PatchEnding{QStringLiteral("declined"),
                                     QStringLiteral("a confirmation was answered with no")};
        case PatchOutcome::Interrupted:
            return {QStringLiteral("interruptedScripts"), refusalText(Refusal::Interrupted)};
        case PatchOutcome::PlanChanged:
            return {QStringLiteral("planChanged"), refusalText(Refusal::PlanChanged)};
        case PatchOutcome::Finished:
        case PatchOutcome::NotRun:
        case PatchOutcome::Stopped:
            break;
    }
    if (code == ExitFailedBatches) {
        return {QStringLiteral("failedBatches"),
                QStringLiteral("Total de erros: ") + QString::number(form.ErrorCount)};
    }
    if (code == ExitFinished) {
        return {};
    }
    return {form.RunStop.requested() ? QStringLiteral("signal") : QStringLiteral("error"), error};
}

namespace {

// Writes the whole file, making its folder when missing.
void saveFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw Error(kind::InOut, QStringLiteral("cannot write ") + path);
    }
}

// The form with its console presentation, from the first show to the logout.
class ConsoleSession {
public:
    ConsoleSession(const CliOptions& options, const ConsoleStreams& streams, QString password,
                   PatchReport* report)
        : m_options(options),
          m_streams(streams),
          m_progress(streams.err, streams.errTerminal && options.command == Command::Patch,
                     [this] { return m_form.ErrorCount; }),
          // status and --json keep standard output for their report; the log goes to standard
          // error
          m_memo1(
              options.command == Command::Status || options.command == Command::Plan || options.json
                  ? streams.err
                  : streams.out,
              m_progress),
          m_ops(inputs(options, std::move(password)),
                {options.yes, options.allowOlderRelease, options.rerunInterrupted}, streams,
                m_progress),
          m_form(m_ops, m_memo1, m_memo2),
          m_report(report) {
        m_ops.setCatalogue(&m_form.tv);
        m_form.RunObserver = report;
        m_form.DBConn.BatchTimeout = std::chrono::seconds(options.batchTimeout);
        if (options.replyTimeout > 0) {
            m_form.DBConn.ReplyTimeout = std::chrono::seconds(options.replyTimeout);
        }
        installStopSignals(m_form.RunStop, ExitRefused, ExitStopped);
    }
    ~ConsoleSession() {
        installStopSignals(noRun(), ExitRefused, ExitStopped);
        if (m_report != nullptr) {
            m_report->detach();
        }
    }
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Before and after the session there is no run to stop: a signal ends the process.
    static StopRequest& noRun() {
        static StopRequest none;
        return none;
    }

    bool show(const QString& programFile) {
        const QString executable =
            QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        const bool shown = guarded([&] { m_form.FormShow(programFile, executable); });
        if (m_report != nullptr) {
            m_report->attach(m_form);
            if (!shown) {
                m_report->setEnding({QStringLiteral("programDirectory"), m_lastError});
            }
        }
        return shown;
    }

    bool login() {
        const bool ran = guarded([&] { m_form.btnLoginClick(); });
        m_ops.forgetPassword();
        if (ran && m_ops.loginFlag() != 0) {
            if (m_report != nullptr) {
                m_report->loggedIn();
            }
            return true;
        }
        const QStringList log = m_memo1.lines();
        const QString text =
            QStringLiteral("login failed") +
            (ran && !log.isEmpty() ? QStringLiteral(": ") + messageOf(log.last()) : QString());
        writeLine(m_streams.err, kPrefix + text);
        if (m_report != nullptr) {
            m_report->setEnding({QStringLiteral("loginFailed"), ran ? text : m_lastError});
        }
        return false;
    }

    // patch --plan: read before the login, so a plan that cannot be read asks nothing of the
    // server.
    bool loadPlan() {
        if (m_options.plan.isEmpty()) {
            return true;
        }
        const bool loaded = guarded(
            [&] { m_form.ApprovedPlan = loadPlanExpectation(m_options.plan, m_form.AppDir); });
        if (!loaded && m_report != nullptr) {
            m_report->setEnding({QStringLiteral("badPlan"), m_lastError});
        }
        return loaded;
    }

    int patch() {
        int code = ExitFinished;
        try {
            m_form.btnPatchClick();
            code = exitCodeFor(m_form.LastPatchOutcome, m_form.ErrorCount);
        } catch (const std::exception& e) {
            m_progress.finish();
            m_lastError = errorText(e);
            writeLine(m_streams.err, m_lastError);
            code = exitCodeAfterError(m_form.LastPatchOutcome);
        }
        m_progress.finish();
        if (m_report != nullptr) {
            m_report->setEnding(patchEnding(m_form, code, m_lastError));
        }
        return code;
    }

    int status() {
        std::optional<StatusReport> report;
        if (!guarded([&] {
                const bool underway = PatchLock::heldByAnother(m_form.qry1);
                report = collectStatus(m_form, underway);
            })) {
            return ExitStopped;
        }
        writeText(m_streams.out,
                  m_options.json ? QString::fromUtf8(statusJson(*report)) : statusText(*report));
        return ExitFinished;
    }

    // Writes what a run would do: the T-SQL text to --out or standard output, the JSON document
    // with --json, and a copy of the document under logs/ for a later run's check.
    int plan() {
        std::optional<RunPlan> plan;
        if (!guarded([&] { plan = m_form.plan(m_options.rerunInterrupted); })) {
            return ExitStopped;
        }
        const PlanSource source{m_form.tv, m_form.AppDir, m_form.Who};
        bool written = guarded([&] {
            const QByteArray json = planJson(*plan, source);
            saveFile(savedPlanPath(m_form.AppDir, plan->id), json);
            if (!m_options.out.isEmpty()) {
                QFile file(m_options.out);
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    throw Error(kind::InOut, QStringLiteral("cannot write ") + m_options.out);
                }
                writePlanSql(*plan, source, file);
            }
            if (m_options.json) {
                writeText(m_streams.out, QString::fromUtf8(json));
            } else if (m_options.out.isEmpty()) {
                QBuffer text;
                text.open(QIODevice::WriteOnly);
                writePlanSql(*plan, source, text);
                writeText(m_streams.out, QString::fromUtf8(text.data()));
            }
        });
        if (!written) {
            return ExitStopped;
        }
        m_planId = plan->id;
        return ExitFinished;
    }

    // Records the scripts up to --through (or all) as applied without running them.
    int baseline() {
        int index = -1;
        if (!m_options.all) {
            if (!guarded([&] { index = findScript(m_form.tv, m_form.qry1, m_options.through); })) {
                return ExitStopped;
            }
            if (index < 0) {
                writeLine(m_streams.err, kPrefix +
                                             QStringLiteral("no such script in the catalogue: ") +
                                             m_options.through);
                return ExitRefused;
            }
        }
        std::optional<BaselineOutcome> outcome;
        if (!guarded([&] { outcome = m_form.baseline(index); })) {
            return ExitStopped;
        }
        return *outcome == BaselineOutcome::Recorded || *outcome == BaselineOutcome::NothingToRecord
                   ? ExitFinished
                   : ExitRefused;
    }

    // After the logout: the identifier is the last line a reviewer sees (on standard error when
    // standard output carries the plan itself).
    void printPlanId() const {
        if (!m_planId.isEmpty() && !m_options.json) {
            writeLine(m_options.out.isEmpty() ? m_streams.err : m_streams.out,
                      QStringLiteral("Plan: ") + m_planId);
        }
    }

    // Marks the script --applied names as applied; nothing to resolve is a refusal.
    int resolve() {
        int index = -1;
        if (!guarded([&] { index = findScript(m_form.tv, m_form.qry1, m_options.applied); })) {
            return ExitStopped;
        }
        if (index < 0) {
            writeLine(m_streams.err, kPrefix + QStringLiteral("no such script in the catalogue: ") +
                                         m_options.applied);
            return ExitRefused;
        }
        std::optional<MarkOutcome> outcome;
        if (!guarded([&] { outcome = m_form.markApplied(index, m_options.asInterrupted); })) {
            return ExitStopped;
        }
        return *outcome == MarkOutcome::Marked ? ExitFinished : ExitRefused;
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
        return {options.server,
                options.port,
                options.windowsAuth ? 1 : 0,
                options.windowsAuth ? QString() : options.user,
                std::move(password),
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
            m_lastError = errorText(e);
            writeLine(m_streams.err, m_lastError);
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
    PatchReport* m_report;
    QString m_lastError;  // the last error written to standard error
    QString m_planId;     // the plan made, if any
};

std::optional<QString> password(const CliOptions& options, const ConsoleStreams& streams) {
    if (options.windowsAuth) {
        return QString();
    }
    if (std::optional<QString> secret = takeSecretVariable("QUILLMARK_PASSWORD")) {
        return secret;
    }
    return readHidden(streams,
                      QStringLiteral("Password for %1 on %2: ").arg(options.user, options.server));
}

// Refused before a session: says why on standard error and in the report.
int refuse(const ConsoleStreams& streams, PatchReport* report, const QString& reason,
           const QString& text) {
    writeLine(streams.err, kPrefix + text);
    if (report != nullptr) {
        report->setEnding({reason, text});
    }
    return ExitRefused;
}

int runSession(const CliOptions& options, const ConsoleStreams& streams, PatchReport* report) {
    const std::optional<QString> programFile = programFilePath(options);
    if (!programFile) {
        return refuse(streams, report, QStringLiteral("noSuchDirectory"),
                      QStringLiteral("no such directory: ") + options.dir);
    }
    if ((options.command == Command::Patch || options.command == Command::Baseline) &&
        !options.yes && !streams.inTerminal) {
        return refuse(streams, report, QStringLiteral("noTerminal"),
                      QStringLiteral("refused: no terminal to answer the confirmations on; pass "
                                     "--yes to answer them with yes"));
    }
    platform::protectProcessMemory();
    std::optional<QString> secret = password(options, streams);
    if (!secret) {
        return refuse(streams, report, QStringLiteral("noPassword"),
                      QStringLiteral("no password: set QUILLMARK_PASSWORD or run on a terminal "
                                     "to type it"));
    }
    ConsoleSession session(options, streams, std::move(*secret), report);
    wipe(*secret);
    if (!session.show(*programFile) || !session.loadPlan()) {
        return ExitRefused;
    }
    if (!session.login()) {
        settleExitCode(ExitLoginFailed);
        session.logOut();
        return ExitLoginFailed;
    }
    const int code = options.command == Command::Patch      ? session.patch()
                     : options.command == Command::Resolve  ? session.resolve()
                     : options.command == Command::Plan     ? session.plan()
                     : options.command == Command::Baseline ? session.baseline()
                                                            : session.status();
    settleExitCode(code);
    session.logOut();
    session.printPlanId();
    return code;
}

QString jsonText(const QJsonObject& document) {
    return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Indented));
}

// The page --report asked for, written whole; says so on standard error when it could not be.
void writeReportPage(QFile& page, const QJsonObject& document, const PageLog& log,
                     const ConsoleStreams& streams) {
    const QByteArray html = runReportPage(document, log);
    if (page.write(html) != html.size() || !page.flush()) {
        writeLine(streams.err, kPrefix + QStringLiteral("cannot write the report ") +
                                   page.fileName() + QStringLiteral(": ") + page.errorString());
    }
    page.close();
}

// patch --json and --report: the run as usual (with --json its log on standard error) and at
// its end, whatever the outcome, one document on standard output and the page in its file,
// both of the one report.
int patchWithReport(const CliOptions& options, const ConsoleStreams& streams) {
    PatchReport report(options);
    QFile page(options.report);
    int code = ExitFinished;
    if (!options.report.isEmpty()) {
        report.keepLog();
    }
    // Opened before anything runs: a run whose report cannot be kept does not start.
    if (!options.report.isEmpty() && !page.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        code = refuse(streams, &report, QStringLiteral("badReport"),
                      QStringLiteral("cannot write the report ") + options.report +
                          QStringLiteral(": ") + page.errorString());
    } else {
        code = runSession(options, streams, &report);
    }
    const QJsonObject document = report.document(code);
    if (options.json) {
        writeText(streams.out, jsonText(document));
    }
    if (page.isOpen()) {
        writeReportPage(page, document, report.logLines(), streams);
    }
    return code;
}

// patch --json and --report keep their promise of a report also when the arguments are refused.
void reportRefusedArguments(const ParseResult& parsed, const ConsoleStreams& streams) {
    const CliOptions& given = parsed.given;
    if (given.command != Command::Patch || (!given.json && given.report.isEmpty())) {
        return;
    }
    PatchReport report(given);
    report.setEnding({QStringLiteral("badArguments"), parsed.error});
    const QJsonObject document = report.document(ExitRefused);
    if (given.json) {
        writeText(streams.out, jsonText(document));
    }
    if (given.report.isEmpty()) {
        return;
    }
    QFile page(given.report);
    if (page.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        writeReportPage(page, document, {}, streams);
    } else {
        writeLine(streams.err, kPrefix + QStringLiteral("cannot write the report ") + given.report +
                                   QStringLiteral(": ") + page.errorString());
    }
}

int printVersion(const CliOptions& options, const ConsoleStreams& streams) {
    writeLine(streams.out, QStringLiteral("Quillmark 3.1"));
    const std::optional<QString> programFile = programFilePath(options);
    if (!programFile) {
        writeLine(streams.err, kPrefix + QStringLiteral("no such directory: ") + options.dir);
        return ExitRefused;
    }
    const QString folder =
        QDir::toNativeSeparators(QFileInfo(*programFile).absolutePath()) + QDir::separator();
    // The installed program answers for itself; a release is shown when one is at hand.
    if (options.dir.isEmpty() && isInstalledProgram(QCoreApplication::applicationFilePath()) &&
        !QFileInfo::exists(folder + QStringLiteral("patch.ver"))) {
        return ExitFinished;
    }
    int32_t version = 0;
    try {
        ReadPatchVersion(
            folder, [&](const QString& text) { writeLine(streams.out, text); }, version);
    } catch (const std::exception& e) {
        writeLine(streams.err, errorText(e));
        return ExitRefused;
    }
    return ExitFinished;
}

}  // namespace

bool wantsWindow(int argc, char** argv, QString& dir) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const ParseResult parsed = parseArguments(arguments);
    if (!parsed.options || parsed.options->command != Command::Window) {
        return false;
    }
    dir = parsed.options->dir;
    return true;
}

int reportNoDisplay() {
    writeLine(stderr, kPrefix + QStringLiteral("no display to open the window on; use "
                                               "'quillmark --help' for the command line"));
    return ExitRefused;
}

int reportNoSuchDirectory(const QString& dir) {
    writeLine(stderr, kPrefix + QStringLiteral("no such directory: ") + dir);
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
        reportRefusedArguments(parsed, streams);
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
        case Command::Resolve:
        case Command::Plan:
        case Command::Baseline:
            break;
    }
    if (parsed.options->command == Command::Patch &&
        (parsed.options->json || !parsed.options->report.isEmpty())) {
        return patchWithReport(*parsed.options, streams);
    }
    return runSession(*parsed.options, streams, nullptr);
}

}  // namespace qm::cli
