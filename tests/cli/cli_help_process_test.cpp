// The quillmark program run as a child process, as a deployment script runs it, against the local
// TDS test server (see CliProcessFixture.h). The commands that need no server, and arguments
// refused.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "CliProcessFixture.h"
#include "QtPrinters.h"

namespace qm {
namespace {

using namespace cli_process;

// The commands that need no server.
TEST_F(CliProcessTest, HelpVersionAndBadArguments) {
    dir.write(QStringLiteral("patch.ver"), "012022\r\n");
    dir.write(QStringLiteral("empty/list.txt"), "");
    // A file error names the file its message leaves out.
    const QByteArray missingVersionFile =
        program().shown(dir.path(QStringLiteral("empty/patch.ver"))).toUtf8() +
        ": EInOutError: File not found\n";
    struct Case {
        QStringList args;
        int exitCode;
        const char* outContains;
        const char* errContains;
    };
    const std::vector<Case> cases{
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path()},
         0,
         "Quillmark 3.1\nPatch 012022\n",
         ""},
        {{QStringLiteral("--help")}, 0, "quillmark patch", ""},
        {{QStringLiteral("--help")}, 0, "unrecordable, undecodable", ""},
        // The Windows console program has no window to open: it shows its usage.
        program().underWine()
            ? Case{{}, 0, "quillmark patch", ""}
            : Case{{}, 2, "", "no display to open the window on; use 'quillmark --help'"},
        {{QStringLiteral("patch"), QStringLiteral("--help")}, 0, "Exit codes", ""},
        {{QStringLiteral("deploy")}, 2, "", "unknown command"},
        {{QStringLiteral("patch"), QStringLiteral("--server"), QStringLiteral("h")},
         2,
         "",
         "--user NAME or --windows-auth"},
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path(QStringLiteral("none"))},
         2,
         "",
         "no such directory"},
        {{QStringLiteral("--version"), QStringLiteral("--dir"), dir.path(QStringLiteral("empty"))},
         2,
         "",
         missingVersionFile.constData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Result result = run(c.args, std::nullopt);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.describe();
        EXPECT_TRUE(result.out.contains(c.outContains)) << result.describe();
        EXPECT_TRUE(result.err.contains(c.errContains)) << result.describe();
    }
}

}  // namespace
}  // namespace qm
