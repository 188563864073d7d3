// The console's window operations: message dialogs as terminal questions, and the progress line
// around the log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "catalogue/CatalogueTree.h"
#include "console/cli/ConsoleLines.h"
#include "console/cli/ConsoleWindowOps.h"
#include "console/cli/ProgressLine.h"

namespace qm::cli {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File tempFile(const QByteArray& content = {}) {
    File file(std::tmpfile(), &std::fclose);
    std::fwrite(content.constData(), 1, static_cast<size_t>(content.size()), file.get());
    std::rewind(file.get());
    return file;
}

QByteArray contentOf(std::FILE* file) {
    std::fflush(file);
    const long end = std::ftell(file);
    std::rewind(file);
    QByteArray bytes(end, '\0');
    const size_t got = std::fread(bytes.data(), 1, static_cast<size_t>(end), file);
    bytes.resize(static_cast<qsizetype>(got));
    return bytes;
}

// The texts the patch run asks.
const QString kOlder = QStringLiteral("O banco está com o patch 9\r\rDeseja realmente continuar ?");
const QString kOffline =
    QStringLiteral("Atenção, a central cliente deve estar fora do ar para executar o patch !");
const QString kMissing = QStringLiteral("Atenção, existe arquivo faltando !");
const QString kRerun = QStringLiteral(
    "Atenção, existe script interrompido, pode ter sido aplicado em parte:\r\rA\\s2.sql\r\r"
    "Executar novamente ?");

TEST(ConsoleWindowOpsTest, DialogsBecomeQuestionsAnsweredByYesOrTheTerminal) {
    struct Case {
        const char* name;
        QString text;
        MsgKind kind;
        MsgButtons buttons;
        ConsoleAnswers answers;
        bool terminal;
        QByteArray input;
        MsgButton expected;
        QString errContains;
    };
    const MsgButtons yesCancel = mbYes | mbCancel;
    const MsgButtons okCancel = mbOK | mbCancel;
    const std::vector<Case> cases{
        {"--yes answers",
         kOffline,
         MsgKind::Information,
         okCancel,
         {true, false, false},
         false,
         "",
         mbOK,
         kOffline + QStringLiteral(" [s/N] s (--yes)\n")},
        {"s on the terminal",
         kOffline,
         MsgKind::Information,
         okCancel,
         {},
         true,
         "s\n",
         mbOK,
         QStringLiteral("[s/N] ")},
        {"Sim on the terminal",
         kOffline,
         MsgKind::Confirmation,
         yesCancel,
         {},
         true,
         "Sim\r\n",
         mbYes,
         QStringLiteral("[s/N] ")},
        {"n on the terminal",
         kOffline,
         MsgKind::Confirmation,
         yesCancel,
         {},
         true,
         "n\n",
         mbCancel,
         QStringLiteral("[s/N] ")},
        {"empty answer is no",
         kOffline,
         MsgKind::Confirmation,
         yesCancel,
         {},
         true,
         "\n",
         mbCancel,
         QStringLiteral("[s/N] ")},
        {"end of input is no",
         kOffline,
         MsgKind::Confirmation,
         yesCancel,
         {},
         true,
         "",
         mbCancel,
         QStringLiteral("[s/N] ")},
        {"no terminal and no --yes",
         kOffline,
         MsgKind::Information,
         okCancel,
         {},
         false,
         "s\n",
         mbCancel,
         QStringLiteral("pass --yes")},
        {"older release refused despite --yes",
         kOlder,
         MsgKind::Confirmation,
         yesCancel,
         {true, false, false},
         true,
         "s\n",
         mbCancel,
         QStringLiteral("--allow-older-release")},
        {"older release allowed, --yes answers",
         kOlder,
         MsgKind::Confirmation,
         yesCancel,
         {true, true, false},
         false,
         "",
         mbYes,
         QStringLiteral("O banco está com o patch 9\n\nDeseja realmente continuar ? [s/N] s")},
        {"older release allowed, the terminal answers no",
         kOlder,
         MsgKind::Confirmation,
         yesCancel,
         {false, true, false},
         true,
         "n\n",
         mbCancel,
         QStringLiteral("[s/N] ")},
        {"interrupted script refused despite --yes and a terminal",
         kRerun,
         MsgKind::Confirmation,
         yesCancel,
         {true, false, false},
         true,
         "s\n",
         mbCancel,
         QStringLiteral("A\\s2.sql\n\nExecutar novamente ?\nRefused: a script was interrupted "
                        "in an earlier run; check it, then pass --rerun-interrupted")},
        {"--rerun-interrupted answers",
         kRerun,
         MsgKind::Confirmation,
         yesCancel,
         {false, false, true},
         false,
         "",
         mbYes,
         QStringLiteral("Executar novamente ?\ns (--rerun-interrupted)\n")},
        {"an error is only shown",
         kMissing,
         MsgKind::Error,
         mbOK,
         {},
         false,
         "",
         mbOK,
         kMissing + u'\n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        File in = tempFile(c.input);
        File out = tempFile();
        File err = tempFile();
        ProgressLine progress(err.get(), false, {});
        ConsoleStreams streams{in.get(), out.get(), err.get(), c.terminal, false};
        ConsoleWindowOps ops({}, c.answers, streams, progress);
        EXPECT_EQ(ops.messageDialog(std::nullopt, c.text, c.kind, c.buttons), c.expected);
        const QString shown = QString::fromUtf8(contentOf(err.get()));
        EXPECT_TRUE(shown.contains(c.errContains)) << shown.toStdString();
        EXPECT_FALSE(shown.contains(u'\r')) << shown.toStdString();
        EXPECT_TRUE(contentOf(out.get()).isEmpty());
    }
}

// On a terminal the progress line names the script by its number among the scripts (set nodes
// not counted) and is taken off around every log line; without a terminal nothing is drawn.
TEST(ConsoleWindowOpsTest, ProgressLineAroundLogLines) {
    CatalogueTree tv;
    const int a = tv.addSet(QStringLiteral("A"));
    tv.addScript(a, QStringLiteral("s1.sql"));
    const int b = tv.addSet(QStringLiteral("B"));
    tv.addScript(b, QStringLiteral("s2.sql"));
    tv.addScript(b, QStringLiteral("s3.sql"));

    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "no terminal");
        File in = tempFile();
        File out = tempFile();
        File err = tempFile();
        int errors = 0;
        ProgressLine progress(err.get(), terminal, [&] { return errors; });
        ConsoleLines memo1(out.get(), progress);
        ConsoleWindowOps ops({}, {}, {in.get(), out.get(), err.get(), false, terminal}, progress);
        ops.setCatalogue(&tv);

        ops.setProgress(tv.count(), 0, 1);
        ops.setProgressPosition(4);  // the set node B is 3, s2.sql 4
        ops.setStatusText(0, QStringLiteral("s2.sql"));
        errors = 2;
        memo1.append(QStringLiteral("a log line"));
        ops.setStatusText(0, QString());
        memo1.append(QStringLiteral("after the run"));

        EXPECT_EQ(contentOf(out.get()), QByteArray("a log line\nafter the run\n"));
        EXPECT_EQ(memo1.lines(),
                  (QStringList{QStringLiteral("a log line"), QStringLiteral("after the run")}));
        const QByteArray drawn = contentOf(err.get());
        if (terminal) {
            EXPECT_EQ(drawn, QByteArray("\r\x1b[Kscript 2 of 3: s2.sql (errors: 0)"
                                        "\r\x1b[K"
                                        "\r\x1b[Kscript 2 of 3: s2.sql (errors: 2)"
                                        "\r\x1b[K"));
        } else {
            EXPECT_TRUE(drawn.isEmpty());
        }
    }
}

// A wait before the run (the scripts being read) has a line of its own on a terminal, redrawn only
// when its count changes and taken off when the wait is over; without a terminal nothing.
TEST(ConsoleWindowOpsTest, WaitLineOnATerminalOnly) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "no terminal");
        File in = tempFile();
        File out = tempFile();
        File err = tempFile();
        ProgressLine progress(err.get(), terminal, {});
        ConsoleWindowOps ops({}, {}, {in.get(), out.get(), err.get(), false, terminal}, progress);
        ops.setWaitText(QStringLiteral("Lendo scripts: 3 de 2000"));
        ops.setWaitText(QStringLiteral("Lendo scripts: 3 de 2000"));
        ops.setWaitText(QStringLiteral("Lendo scripts: 9 de 2000"));
        ops.setWaitText(QString());
        const QByteArray drawn = contentOf(err.get());
        if (terminal) {
            EXPECT_EQ(drawn, QByteArray("\r\x1b[KLendo scripts: 3 de 2000"
                                        "\r\x1b[KLendo scripts: 9 de 2000"
                                        "\r\x1b[K"));
        } else {
            EXPECT_TRUE(drawn.isEmpty());
        }
        EXPECT_TRUE(contentOf(out.get()).isEmpty());
    }
}

TEST(ConsoleWindowOpsTest, ProgressTextKeepsTheEndOfALongName) {
    struct Case {
        QString name;
        int width;
        QString expected;
        QString message;
    };
    const std::vector<Case> cases{
        {QStringLiteral("s1.sql"), 80, QStringLiteral("script 3 of 12: s1.sql (errors: 1)"), {}},
        {QStringLiteral("0123456789_create_table.sql"),
         40,
         QStringLiteral("script 3 of 12: ...table.sql (errors: 1)"),
         {}},
        {QStringLiteral("0123456789_create_table.sql"),
         30,
         QStringLiteral("script 3 of 12:  (errors: 1)"),
         {}},
        // The server's message takes what the rest leaves, cut at its end.
        {QStringLiteral("s1.sql"), 80,
         QStringLiteral("script 3 of 12: s1.sql (errors: 1): 40% done"),
         QStringLiteral("40% done")},
        {QStringLiteral("s1.sql"), 50,
         QStringLiteral("script 3 of 12: s1.sql (errors: 1): index build..."),
         QStringLiteral("index build, 40% of the rows")},
        {QStringLiteral("0123456789_create_table.sql"), 40,
         QStringLiteral("script 3 of 12: ...table.sql (errors: 1)"), QStringLiteral("no room")},
    };
    for (const Case& c : cases) {
        const QString text = ProgressLine::text(3, 12, c.name, 1, c.width, c.message);
        EXPECT_EQ(text.toStdString(), c.expected.toStdString());
        EXPECT_LE(text.size(), c.width);
    }
}

}  // namespace
}  // namespace qm::cli
