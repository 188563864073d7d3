// The command line's arguments: what each form asks for, and what is refused and why.
#include <gtest/gtest.h>

#include "console/cli/CliOptions.h"

namespace qm::cli {
namespace {

QStringList words(const char* text) {
    return QString::fromUtf8(text).split(u' ', Qt::SkipEmptyParts);
}

TEST(CliOptionsTest, AcceptedForms) {
    struct Case {
        const char* args;
        Command command;
        const char* server;
        const char* port;
        const char* user;
        bool windowsAuth;
        bool yes;
        bool allowOlder;
        bool json;
        const char* dir;
    };
    const Case cases[] = {
        {"", Command::Window, "", "1433", "", false, false, false, false, ""},
        {"--help", Command::Help, "", "1433", "", false, false, false, false, ""},
        // The window on a release folder.
        {"--dir /srv/release", Command::Window, "", "1433", "", false, false, false, false,
         "/srv/release"},
        {"--dir=/srv/release", Command::Window, "", "1433", "", false, false, false, false,
         "/srv/release"},
        {"status -h --server x", Command::Help, "", "1433", "", false, false, false, false, ""},
        {"--version --dir /opt/q", Command::Version, "", "1433", "", false, false, false, false,
         "/opt/q"},
        {"patch --server db1 --user sa", Command::Patch, "db1", "1433", "sa", false, false, false,
         false, ""},
        {"patch --server=db1\\inst --port=1500 --windows-auth --yes --allow-older-release "
         "--dir=/srv/q",
         Command::Patch, "db1\\inst", "1500", "", true, true, true, false, "/srv/q"},
        {"--user sa status --json --server 10.0.0.5 --port 65535", Command::Status, "10.0.0.5",
         "65535", "sa", false, false, false, true, ""},
        {"patch --json --server db1 --user sa --yes", Command::Patch, "db1", "1433", "sa", false,
         true, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ParseResult parsed = parseArguments(words(c.args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        const CliOptions& o = *parsed.options;
        EXPECT_EQ(o.command, c.command);
        EXPECT_EQ(o.server, QString::fromUtf8(c.server));
        EXPECT_EQ(o.port, QString::fromUtf8(c.port));
        EXPECT_EQ(o.user, QString::fromUtf8(c.user));
        EXPECT_EQ(o.windowsAuth, c.windowsAuth);
        EXPECT_EQ(o.yes, c.yes);
        EXPECT_EQ(o.allowOlderRelease, c.allowOlder);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.dir, QString::fromUtf8(c.dir));
    }
}

// --rerun-interrupted belongs to patch; resolve takes the script it marks in either form.
TEST(CliOptionsTest, InterruptedScriptOptions) {
    const ParseResult rerun =
        parseArguments(words("patch --server db --user sa --rerun-interrupted"));
    ASSERT_TRUE(rerun.options) << rerun.error.toStdString();
    EXPECT_TRUE(rerun.options->rerunInterrupted);
    EXPECT_FALSE(parseArguments(words("patch --server db --user sa")).options->rerunInterrupted);
    for (const char* args : {"resolve --server db --user sa --applied 01_base\\views.sql",
                             "resolve --applied=01_base\\views.sql --server db --windows-auth"}) {
        SCOPED_TRACE(args);
        const ParseResult parsed = parseArguments(words(args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        EXPECT_EQ(parsed.options->command, Command::Resolve);
        EXPECT_EQ(parsed.options->applied, QStringLiteral("01_base\\views.sql"));
    }
}

// No limit unless asked; the value is read whole, in either form.
TEST(CliOptionsTest, PlanAndBaselineOptions) {
    const struct {
        const char* args;
        Command command;
        const char* out;
        const char* plan;
        bool all;
        const char* through;
        bool json;
    } cases[] = {
        {"plan --server db --user sa", Command::Plan, "", "", false, "", false},
        {"plan --server db --user sa --json --out /tmp/p.sql --rerun-interrupted", Command::Plan,
         "/tmp/p.sql", "", false, "", true},
        {"patch --server db --user sa --yes --plan /tmp/p.sql", Command::Patch, "", "/tmp/p.sql",
         false, "", false},
        {"baseline --server db --user sa --all --yes", Command::Baseline, "", "", true, "", false},
        {"baseline --server db --user sa --through=A\\b.sql", Command::Baseline, "", "", false,
         "A\\b.sql", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ParseResult parsed = parseArguments(words(c.args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        EXPECT_EQ(parsed.options->command, c.command);
        EXPECT_EQ(parsed.options->out, QString::fromUtf8(c.out));
        EXPECT_EQ(parsed.options->plan, QString::fromUtf8(c.plan));
        EXPECT_EQ(parsed.options->all, c.all);
        EXPECT_EQ(parsed.options->through, QString::fromUtf8(c.through));
        EXPECT_EQ(parsed.options->json, c.json);
    }
}

TEST(CliOptionsTest, BatchTimeout) {
    const std::pair<const char*, int> cases[] = {
        {"patch --server db --user sa", 0},
        {"patch --server db --user sa --batch-timeout 30", 30},
        {"patch --batch-timeout=3600 --server db --user sa", 3600},
    };
    for (const auto& [args, seconds] : cases) {
        SCOPED_TRACE(args);
        const ParseResult parsed = parseArguments(words(args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        EXPECT_EQ(parsed.options->batchTimeout, seconds);
    }
}

// The default unless given; any command that logs in takes it.
TEST(CliOptionsTest, ReplyTimeout) {
    const std::pair<const char*, int> cases[] = {
        {"patch --server db --user sa", 0},
        {"patch --server db --user sa --reply-timeout 10", 10},
        {"status --reply-timeout=600 --server db --user sa", 600},
        {"resolve --server db --user sa --applied A\\b.sql --reply-timeout 45", 45},
    };
    for (const auto& [args, seconds] : cases) {
        SCOPED_TRACE(args);
        const ParseResult parsed = parseArguments(words(args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        EXPECT_EQ(parsed.options->replyTimeout, seconds);
    }
}

// Mandatory encryption and a checked certificate unless the arguments say otherwise.
TEST(CliOptionsTest, Encryption) {
    struct Case {
        const char* args;
        Encryption encryption;
        bool trust;
        const char* caFile;
        const char* hostName;
    };
    const Case cases[] = {
        {"status --server db --user sa", Encryption::Mandatory, false, "", ""},
        {"status --server db --user sa --encrypt optional", Encryption::Optional, false, "", ""},
        {"patch --encrypt=strict --server db --user sa", Encryption::Strict, false, "", ""},
        {"status --server db --user sa --encrypt mandatory --trust-server-certificate",
         Encryption::Mandatory, true, "", ""},
        {"status --server 10.0.0.5 --user sa --ca-file /etc/corp/ca.pem "
         "--host-name-in-certificate db.corp.example",
         Encryption::Mandatory, false, "/etc/corp/ca.pem", "db.corp.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ParseResult parsed = parseArguments(words(c.args));
        ASSERT_TRUE(parsed.options) << parsed.error.toStdString();
        const LoginSecurity& s = parsed.options->security;
        EXPECT_EQ(s.encryption, c.encryption);
        EXPECT_EQ(s.trustServerCertificate, c.trust);
        EXPECT_EQ(s.caFile, QString::fromUtf8(c.caFile));
        EXPECT_EQ(s.hostNameInCertificate, QString::fromUtf8(c.hostName));
    }
}

TEST(CliOptionsTest, RefusedForms) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"patch --server db --user sa --password hunter2", "--password is not accepted"},
        {"patch --server db --user sa --password=hunter2", "--password is not accepted"},
        {"--help --password hunter2", "--password is not accepted"},
        {"deploy", "unknown command \"deploy\""},
        {"patch status", "unexpected argument \"status\""},
        {"--server db --user sa", "no command given"},
        {"--dir /srv/release --json", "no command given"},
        {"--dir /srv/release --yes", "no command given"},
        {"--dir", "--dir needs a value"},
        {"patch --user sa", "--server is required"},
        {"patch --server db", "either --user NAME or --windows-auth"},
        {"patch --server db --user sa --windows-auth", "either --user NAME or --windows-auth"},
        {"patch --server db --user", "--user needs a value"},
        {"patch --server db --port --user sa", "--port needs a value"},
        {"patch --server= --user sa", "--server needs a value"},
        {"patch --server db --user sa --port 0", "--port needs a number"},
        {"patch --server db --user sa --port 65536", "--port needs a number"},
        {"patch --server db --user sa --port 14x", "--port needs a number"},
        {"status --server db --user sa --yes", "--yes does not apply to status"},
        {"status --server db --user sa --allow-older-release",
         "--allow-older-release does not apply to status"},
        {"patch --server db --user sa --yes=no", "unknown option --yes"},
        {"patch --server db --user sa -y", "unknown option -y"},
        {"status --server db --user sa --batch-timeout 5",
         "--batch-timeout does not apply to status"},
        {"patch --server db --user sa --batch-timeout 0", "--batch-timeout needs a whole number"},
        {"patch --server db --user sa --batch-timeout=1.5", "--batch-timeout needs a whole number"},
        {"patch --server db --user sa --batch-timeout", "--batch-timeout needs a value"},
        {"patch --server db --user sa --reply-timeout 9",
         "--reply-timeout needs a whole number of seconds, at least 10 (the login time-out)"},
        {"status --server db --user sa --reply-timeout soon", "--reply-timeout needs a whole"},
        {"patch --server db --user sa --reply-timeout", "--reply-timeout needs a value"},
        {"resolve --server db --user sa", "resolve needs --applied SET\\SCRIPT"},
        {"resolve --server db --user sa --applied", "--applied needs a value"},
        {"resolve --server db --user sa --applied A\\b.sql --yes",
         "--yes does not apply to resolve"},
        {"patch --server db --user sa --applied A\\b.sql", "--applied does not apply to patch"},
        {"status --server db --user sa --rerun-interrupted",
         "--rerun-interrupted does not apply to status"},
        {"status --server db --user sa --encrypt no", "--encrypt needs mandatory, optional or"},
        {"status --server db --user sa --encrypt Mandatory", "--encrypt needs mandatory"},
        {"status --server db --user sa --encrypt", "--encrypt needs a value"},
        {"status --server db --user sa --ca-file", "--ca-file needs a value"},
        {"status --server db --user sa --trust-server-certificate=yes",
         "unknown option --trust-server-certificate"},
        {"baseline --server db --user sa", "baseline needs either --all or --through"},
        {"baseline --server db --user sa --all --through A\\b.sql",
         "baseline needs either --all or --through"},
        {"baseline --server db --user sa --through", "--through needs a value"},
        {"plan --server db --user sa --yes", "--yes does not apply to plan"},
        {"plan --server db --user sa --plan abc", "--plan does not apply to plan"},
        {"patch --server db --user sa --out f.sql", "--out does not apply to patch"},
        {"patch --server db --user sa --all", "--all does not apply to patch"},
        {"baseline --server db --user sa --all --json", "--json does not apply to baseline"},
        {"patch --server db --user sa --plan", "--plan needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ParseResult parsed = parseArguments(words(c.args));
        EXPECT_FALSE(parsed.options);
        EXPECT_TRUE(parsed.error.contains(QString::fromUtf8(c.error)))
            << parsed.error.toStdString();
        EXPECT_FALSE(parsed.error.contains(QStringLiteral("hunter2")));
    }
}

}  // namespace
}  // namespace qm::cli
