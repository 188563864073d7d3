#include "console/cli/CliOptions.h"

#include "session/login/SecureOpen.h"

#include <functional>
#include <map>

namespace qm::cli {

namespace {

const QString kPasswordRefused = QStringLiteral(
    "--password is not accepted: a password on the command line is visible to every user of "
    "the machine. Set QUILLMARK_PASSWORD or type it at the prompt on the terminal.");

bool isPasswordOption(const QString& arg) {
    return arg == QStringLiteral("--password") || arg.startsWith(QStringLiteral("--password="));
}

// Splits "--name=value" into name and value; other arguments come back whole.
std::pair<QString, std::optional<QString>> splitOption(const QString& arg) {
    const qsizetype eq = arg.indexOf(u'=');
    if (!arg.startsWith(QStringLiteral("--")) || eq < 0) {
        return {arg, std::nullopt};
    }
    return {arg.left(eq), arg.mid(eq + 1)};
}

class Parser {
public:
    explicit Parser(const QStringList& args) : m_args(args) {}

    ParseResult run() {
        for (const QString& arg : m_args) {
            if (isPasswordOption(arg)) {
                m_options.command = leadingCommand();
                m_options.json = m_args.contains(QStringLiteral("--json"));
                return fail(kPasswordRefused);
            }
        }
        if (m_args.contains(QStringLiteral("--help")) || m_args.contains(QStringLiteral("-h"))) {
            m_options.command = Command::Help;
            return {m_options, {}, {}};
        }
        for (m_at = 0; m_at < m_args.size() && m_error.isEmpty(); ++m_at) {
            take(m_args[m_at]);
        }
        if (m_error.isEmpty()) {
            check();
        }
        if (!m_error.isEmpty()) {
            // What was asked for, though reading stopped early: a patch --json still reports.
            m_options.command = leadingCommand();
            m_options.json = m_options.json || m_args.contains(QStringLiteral("--json"));
            return fail(m_error);
        }
        return {m_options, {}, {}};
    }

private:
    ParseResult fail(const QString& error) const { return {std::nullopt, error, m_options}; }

    void take(const QString& arg) {
        const auto [name, inlineValue] = splitOption(arg);
        if (!name.startsWith(u'-')) {
            command(name);
            return;
        }
        if (name == QStringLiteral("--version") && !inlineValue) {
            m_seen << name;
            return;
        }
        const auto flag = flags().find(name);
        if (flag != flags().end() && !inlineValue) {
            m_seen << name;
            flag->second(m_options) = true;
            return;
        }
        const auto valued = valuedOptions().find(name);
        QString* later = laterValue(name);
        if (valued == valuedOptions().end() && later == nullptr) {
            m_error = QStringLiteral("unknown option %1").arg(name);
            return;
        }
        std::optional<QString> value = inlineValue;
        // An option in the value's place means the value was left out.
        if (!value && m_at + 1 < m_args.size() && !m_args[m_at + 1].startsWith(u'-')) {
            value = m_args[++m_at];
        }
        if (!value || value->isEmpty()) {
            m_error = QStringLiteral("%1 needs a value").arg(name);
            return;
        }
        m_seen << name;
        (later != nullptr ? *later : valued->second(m_options)) = *value;
    }

    // The command the first word names; Window when it names none.
    Command leadingCommand() const {
        for (const QString& arg : m_args) {
            if (!arg.startsWith(u'-')) {
                return arg == QStringLiteral("patch")     ? Command::Patch
                       : arg == QStringLiteral("status")  ? Command::Status
                       : arg == QStringLiteral("resolve") ? Command::Resolve
                                                          : Command::Window;
            }
        }
        return Command::Window;
    }

    void command(const QString& word) {
        if (m_options.command != Command::Window) {
            m_error = QStringLiteral("unexpected argument \"%1\"").arg(word);
        } else if (word == QStringLiteral("patch")) {
            m_options.command = Command::Patch;
        } else if (word == QStringLiteral("status")) {
            m_options.command = Command::Status;
        } else if (word == QStringLiteral("resolve")) {
            m_options.command = Command::Resolve;
        } else if (word == QStringLiteral("plan")) {
            m_options.command = Command::Plan;
        } else if (word == QStringLiteral("baseline")) {
            m_options.command = Command::Baseline;
        } else {
            m_error = QStringLiteral("unknown command \"%1\"").arg(word);
        }
    }

    void check() {
        if (m_seen.contains(QStringLiteral("--version"))) {
            m_options.command = Command::Version;
            return;
        }
        if (m_options.command == Command::Window) {
            // --dir alone: the window on that release folder.
            if (m_seen != QStringList{QStringLiteral("--dir")}) {
                m_error =
                    QStringLiteral("no command given (patch, plan, baseline, status or resolve)");
            }
            return;
        }
        for (const auto& [option, commands] : commandOptions()) {
            if (m_seen.contains(option) && !commands.contains(m_options.command)) {
                m_error = QStringLiteral("%1 does not apply to %2").arg(option, commandName());
                return;
            }
        }
        if (m_options.command == Command::Resolve && m_options.applied.isEmpty()) {
            m_error = QStringLiteral("resolve needs --applied SET\\SCRIPT");
            return;
        }
        if (m_options.command == Command::Baseline &&
            (m_options.all ? !m_options.through.isEmpty() : m_options.through.isEmpty())) {
            m_error = QStringLiteral("baseline needs either --all or --through SET\\SCRIPT");
            return;
        }
        checkConnection();
        if (m_error.isEmpty()) {
            checkBatchTimeout();
        }
        if (m_error.isEmpty()) {
            checkReplyTimeout();
        }
        if (m_error.isEmpty()) {
            checkEncryption();
        }
    }

    // The options that belong to some commands only.
    static const std::map<QString, QList<Command>>& commandOptions() {
        static const std::map<QString, QList<Command>> table{
            {QStringLiteral("--yes"), {Command::Patch, Command::Baseline}},
            {QStringLiteral("--allow-older-release"), {Command::Patch}},
            {QStringLiteral("--batch-timeout"), {Command::Patch}},
            {QStringLiteral("--rerun-interrupted"), {Command::Patch, Command::Plan}},
            {QStringLiteral("--json"), {Command::Status, Command::Patch, Command::Plan}},
            {QStringLiteral("--applied"), {Command::Resolve}},
            {QStringLiteral("--as-interrupted"), {Command::Resolve}},
            {QStringLiteral("--out"), {Command::Plan}},
            {QStringLiteral("--plan"), {Command::Patch}},
            {QStringLiteral("--report"), {Command::Patch}},
            {QStringLiteral("--all"), {Command::Baseline}},
            {QStringLiteral("--through"), {Command::Baseline}},
        };
        return table;
    }

    QString commandName() const {
        switch (m_options.command) {
            case Command::Patch:
                return QStringLiteral("patch");
            case Command::Status:
                return QStringLiteral("status");
            case Command::Plan:
                return QStringLiteral("plan");
            case Command::Baseline:
                return QStringLiteral("baseline");
            default:
                return QStringLiteral("resolve");
        }
    }

    void checkBatchTimeout() {
        if (!m_seen.contains(QStringLiteral("--batch-timeout"))) {
            return;
        }
        bool ok = false;
        const int seconds = m_batchTimeout.toInt(&ok);
        if (!ok || seconds < 1) {
            m_error = QStringLiteral("--batch-timeout needs a whole number of seconds above 0");
            return;
        }
        m_options.batchTimeout = seconds;
    }

    // Never below the login time-out: a server that takes that long to log in may take as long
    // to answer.
    void checkReplyTimeout() {
        if (!m_seen.contains(QStringLiteral("--reply-timeout"))) {
            return;
        }
        bool ok = false;
        const int seconds = m_replyTimeout.toInt(&ok);
        if (!ok || seconds < LoginTimeoutSeconds) {
            m_error = QStringLiteral(
                          "--reply-timeout needs a whole number of seconds, at least %1 "
                          "(the login time-out)")
                          .arg(LoginTimeoutSeconds);
            return;
        }
        m_options.replyTimeout = seconds;
    }

    void checkEncryption() {
        if (!m_seen.contains(QStringLiteral("--encrypt"))) {
            return;
        }
        const std::optional<Encryption> e = parseEncryption(m_encrypt);
        if (!e) {
            m_error = QStringLiteral("--encrypt needs mandatory, optional or strict");
            return;
        }
        m_options.security.encryption = *e;
    }

    void checkConnection() {
        if (m_options.server.isEmpty()) {
            m_error = QStringLiteral("--server is required");
        } else if (m_options.user.isEmpty() == !m_options.windowsAuth) {
            m_error = QStringLiteral("give either --user NAME or --windows-auth");
        } else if (bool ok = false;
                   m_options.port.toInt(&ok) < 1 || !ok || m_options.port.toInt() > 65535) {
            m_error = QStringLiteral("--port needs a number from 1 to 65535");
        }
    }

    using Flag = std::function<bool&(CliOptions&)>;
    using Valued = std::function<QString&(CliOptions&)>;

    static const std::map<QString, Flag>& flags() {
        static const std::map<QString, Flag> table{
            {QStringLiteral("--windows-auth"),
             [](CliOptions& o) -> bool& { return o.windowsAuth; }},
            {QStringLiteral("--yes"), [](CliOptions& o) -> bool& { return o.yes; }},
            {QStringLiteral("--allow-older-release"),
             [](CliOptions& o) -> bool& { return o.allowOlderRelease; }},
            {QStringLiteral("--json"), [](CliOptions& o) -> bool& { return o.json; }},
            {QStringLiteral("--rerun-interrupted"),
             [](CliOptions& o) -> bool& { return o.rerunInterrupted; }},
            {QStringLiteral("--as-interrupted"),
             [](CliOptions& o) -> bool& { return o.asInterrupted; }},
            {QStringLiteral("--all"), [](CliOptions& o) -> bool& { return o.all; }},
            {QStringLiteral("--trust-server-certificate"),
             [](CliOptions& o) -> bool& { return o.security.trustServerCertificate; }},
        };
        return table;
    }

    static const std::map<QString, Valued>& valuedOptions() {
        static const std::map<QString, Valued> table{
            {QStringLiteral("--server"), [](CliOptions& o) -> QString& { return o.server; }},
            {QStringLiteral("--port"), [](CliOptions& o) -> QString& { return o.port; }},
            {QStringLiteral("--user"), [](CliOptions& o) -> QString& { return o.user; }},
            {QStringLiteral("--dir"), [](CliOptions& o) -> QString& { return o.dir; }},
            {QStringLiteral("--applied"), [](CliOptions& o) -> QString& { return o.applied; }},
            {QStringLiteral("--out"), [](CliOptions& o) -> QString& { return o.out; }},
            {QStringLiteral("--plan"), [](CliOptions& o) -> QString& { return o.plan; }},
            {QStringLiteral("--report"), [](CliOptions& o) -> QString& { return o.report; }},
            {QStringLiteral("--through"), [](CliOptions& o) -> QString& { return o.through; }},
            {QStringLiteral("--ca-file"),
             [](CliOptions& o) -> QString& { return o.security.caFile; }},
            {QStringLiteral("--host-name-in-certificate"),
             [](CliOptions& o) -> QString& { return o.security.hostNameInCertificate; }},
        };
        return table;
    }

    // Options whose value is checked once all arguments are read.
    QString* laterValue(const QString& name) {
        if (name == QStringLiteral("--encrypt")) {
            return &m_encrypt;
        }
        if (name == QStringLiteral("--reply-timeout")) {
            return &m_replyTimeout;
        }
        return name == QStringLiteral("--batch-timeout") ? &m_batchTimeout : nullptr;
    }

    const QStringList& m_args;
    qsizetype m_at = 0;
    CliOptions m_options;
    QStringList m_seen;
    QString m_error;
    QString m_batchTimeout;
    QString m_replyTimeout;
    QString m_encrypt;
};

}  // namespace

ParseResult parseArguments(const QStringList& arguments) {
    if (arguments.isEmpty()) {
        return {CliOptions{}, {}, {}};
    }
    return Parser(arguments).run();
}

QString usageText() {
    return QStringLiteral(
        "Usage:\n"
        "  quillmark [--dir PATH]         open the window (on that release folder)\n"
        "  quillmark patch CONNECTION [--yes] [--allow-older-release] [--batch-timeout SECONDS]\n"
        "                  [--rerun-interrupted] [--json] [--report FILE] [--dir PATH]\n"
        "  quillmark status CONNECTION [--json] [--dir PATH]\n"
        "  quillmark resolve CONNECTION --applied SET\\SCRIPT [--as-interrupted] [--dir PATH]\n"
        "  quillmark plan CONNECTION [--out FILE] [--json] [--rerun-interrupted] [--dir PATH]\n"
        "  quillmark patch CONNECTION --plan ID|FILE ...\n"
        "  quillmark baseline CONNECTION (--all | --through SET\\SCRIPT) [--yes] [--dir PATH]\n"
        "  quillmark --version [--dir PATH]\n"
        "  quillmark --help\n"
        "\n"
        "CONNECTION: --server TEXT [--port N] (--user NAME | --windows-auth) [ENCRYPTION]\n"
        "            [--reply-timeout SECONDS]\n"
        "ENCRYPTION: [--encrypt mandatory|optional|strict] [--trust-server-certificate]\n"
        "            [--ca-file PATH] [--host-name-in-certificate NAME]\n"
        "\n"
        "  patch     logs in, runs every script not yet applied, saves the log under logs/ and\n"
        "            logs out; every log line is written to standard output (with --json to\n"
        "            standard error, and one JSON document of the run to standard output)\n"
        "  status    logs in and prints each script's state (applied, changed, new, missing,\n"
        "            unreadable, unrecordable, undecodable with the offset of its first bad\n"
        "            byte, interrupted, running), tab-separated, then a summary line;\n"
        "            running: its journal row is the newest open one while a run holds the\n"
        "            lock; missing with the interruption's fields: interrupted and its file\n"
        "            is gone; changes nothing; its log lines go to standard error. A tab,\n"
        "            line break, carriage return or\n"
        "            backslash in a name is written as \\t, \\n, \\r or \\\\ (PostgreSQL's COPY\n"
        "            text format); times are the server's, ISO 8601 (2026-12-16T06:12:27)\n"
        "  resolve   marks an interrupted script as applied after it was checked by hand: records\n"
        "            it as a run would, closes its journal rows and logs who did it; the log is\n"
        "            saved under logs/. The name is matched as the server compares names. When\n"
        "            the file is not the content that was interrupted (changed or missing) it\n"
        "            refuses and names both fingerprints\n"
        "  plan      logs in, reads what is pending as a run does and changes nothing: writes the\n"
        "            T-SQL a run would send (header, then per script its batches as cut for the\n"
        "            run and the program's own statements after it) to --out FILE or standard\n"
        "            output, and ends with \"Plan: ID\", the SHA-256 of what decides the run;\n"
        "            --json prints the plan as one JSON document instead (the T-SQL still goes to\n"
        "            --out). A copy of the document is kept as logs/plan_ID.json\n"
        "  baseline  records the listed scripts up to and including --through SET\\SCRIPT (or\n"
        "            all of them and the folder's release with --all) as applied without running\n"
        "            any, under the run lock, after a confirmation; interrupted scripts are left\n"
        "            to resolve; the log is saved under logs/\n"
        "\n"
        "  --server TEXT           server name or address (with \\instance if any)\n"
        "  --port N                TCP port (default 1433)\n"
        "  --user NAME             SQL Server login; the password comes from QUILLMARK_PASSWORD,\n"
        "                          else it is asked on the terminal without echo\n"
        "  --windows-auth          integrated authentication (Kerberos ticket), no password\n"
        "  --yes                   answer the confirmations with yes; without a terminal a run\n"
        "                          is refused unless --yes is given\n"
        "  --allow-older-release   run even when the database holds a newer release\n"
        "  --batch-timeout SECONDS a batch running longer is cancelled at the server, logged\n"
        "                          and counted as a failed batch; the run goes on (default: no\n"
        "                          limit)\n"
        "  --reply-timeout SECONDS the server may leave the program's own statements (the\n"
        "                          tracking reads and records, the journal, the run lock, the\n"
        "                          logout) unanswered this long; then the connection is\n"
        "                          dropped and the run ends as on a lost connection (default\n"
        "                          120, at least the login time-out of 10)\n"
        "  --encrypt mandatory     (default) the whole session in TLS: no one on the network\n"
        "                          reads the login, the password or the scripts; a server that\n"
        "                          cannot encrypt is refused before the login is sent\n"
        "  --encrypt optional      TLS only when the server offers it; otherwise the login and\n"
        "                          everything after it cross the network readable\n"
        "  --encrypt strict        TLS before any TDS byte (TDS 8.0, SQL Server 2022), so not\n"
        "                          even the pre-login is readable or can be altered; the\n"
        "                          certificate is always checked (no --trust-server-certificate);\n"
        "                          needs FreeTDS 1.5 or later, shipped beside the program\n"
        "  --trust-server-certificate\n"
        "                          accept any certificate: still encrypted, but a machine that\n"
        "                          impersonates the server gets the login; the log says so\n"
        "  --ca-file PATH          also trust this authority (PEM), e.g. a company CA; the\n"
        "                          system's authorities stay trusted\n"
        "  --host-name-in-certificate NAME\n"
        "                          the name the certificate must carry, when the server is\n"
        "                          reached by another name or an address (FreeTDS 1.5 or later)\n"
        "                          Unless trusted, the certificate must come from a trusted\n"
        "                          authority and name the server as typed: this stops a machine\n"
        "                          in between from posing as the server.\n"
        "  --dir PATH              the release folder, holding patch.ver, the lists and the\n"
        "                          scripts (default: the executable's folder; for the\n"
        "                          installed program, /usr/bin/quillmark, the current folder,\n"
        "                          and the window asks for it)\n"
        "  --json                  status, or the report of a patch run, as one JSON document\n"
        "  --report FILE           patch: also write the run's report as one HTML page (the\n"
        "                          same facts as --json, and the log), whatever the outcome\n"
        "  --rerun-interrupted     run again the scripts an earlier run left interrupted;\n"
        "                          without it such a run is refused (exit 2)\n"
        "  --applied SET\\SCRIPT    the interrupted script resolve marks as applied\n"
        "  --as-interrupted        resolve records the fingerprint the interrupted run had (the\n"
        "                          content that was running); a changed file then runs next time\n"
        "  --out FILE              plan: where the T-SQL text goes\n"
        "  --plan ID|FILE          patch: run only if what would run is still the plan with this\n"
        "                          identifier (or in this plan file); otherwise nothing runs,\n"
        "                          each difference is logged and the run is refused (exit 2)\n"
        "  --all                   baseline: every listed script, and the folder's release\n"
        "  --through SET\\SCRIPT    baseline: the listed scripts up to and including this one\n"
        "\n"
        "Exit codes: 0 finished without failed batches, 1 finished with failed batches,\n"
        "2 refused (bad arguments, missing file, older release, run lock held, cancelled,\n"
        "interrupted script without --rerun-interrupted, the plan changed; resolve: nothing to\n"
        "resolve, or the file is not what was interrupted; baseline: a script that cannot be\n"
        "recorded), 3 login failed, 4 the run stopped on an error or a signal. plan ends with 0 "
        "once the plan is made, also when it says the\n"
        "run would be refused.\n"
        "\n"
        "Signals: SIGINT, SIGTERM or SIGHUP during a patch run stop it: the running batch is\n"
        "cancelled at the server and rolled back, the script is not recorded, the lock is\n"
        "released and the log saved (exit 4); a second signal ends the program at once (exit 4).\n"
        "Before the run starts a signal ends it with exit 2.\n"
        "\n"
        "Logs: logs/SERVER_yyyymmddhhnnss.log; when that name is taken, the next free one\n"
        "(..._2.log, _3, ...), so no log is ever overwritten.\n");
}

}  // namespace qm::cli
