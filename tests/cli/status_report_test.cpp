// status's text form: one line per script whose columns stay apart whatever the names hold.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "console/cli/StatusReport.h"

namespace qm::cli {
namespace {

TEST(StatusTextTest, NamesAreEscapedAsCopyTextDoes) {
    struct Case {
        QString name;
        QString written;
    };
    const Case cases[] = {
        {QStringLiteral("plain.sql"), QStringLiteral("plain.sql")},
        {QStringLiteral("a\tb.sql"), QStringLiteral("a\\tb.sql")},
        {QStringLiteral("a\nb.sql"), QStringLiteral("a\\nb.sql")},
        {QStringLiteral("a\rb.sql"), QStringLiteral("a\\rb.sql")},
        {QStringLiteral("sub\\x.sql"), QStringLiteral("sub\\\\x.sql")},
        {QStringLiteral("\\t\t"), QStringLiteral("\\\\t\\t")},
        {QStringLiteral("ação.sql"), QStringLiteral("ação.sql")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        StatusReport report;
        report.scripts.push_back({QStringLiteral("new"), c.name, c.name, {}, {}, {}, {}, {}});
        report.scripts.push_back({QStringLiteral("applied"),
                                  QStringLiteral("S"),
                                  c.name,
                                  QStringLiteral("2026-12-16T06:12:27"),
                                  {},
                                  {},
                                  {},
                                  {}});
        // The interrupted run's workstation, account and log are names too.
        report.scripts.push_back({QStringLiteral("interrupted"),
                                  QStringLiteral("S"),
                                  c.name,
                                  {},
                                  QStringLiteral("2026-12-16T06:10:00"),
                                  c.name,
                                  c.name,
                                  c.name});
        const QStringList lines = statusText(report).split(u'\n');
        ASSERT_EQ(lines.size(), 5);  // three scripts, the summary, the empty rest after it
        EXPECT_EQ(lines[0], QStringLiteral("new\t") + c.written + u'\t' + c.written);
        EXPECT_EQ(lines[1], QStringLiteral("applied\tS\t") + c.written +
                                QStringLiteral("\t2026-12-16T06:12:27"));
        EXPECT_EQ(lines[2], QStringLiteral("interrupted\tS\t") + c.written +
                                QStringLiteral("\t2026-12-16T06:10:00\t") + c.written + u'\t' +
                                c.written + u'\t' + c.written);
        EXPECT_EQ(lines[0].count(u'\t'), 2);
        EXPECT_EQ(lines[2].count(u'\t'), 6);
        EXPECT_EQ(lines[3], QStringLiteral("summary\tapplied=1\tchanged=0\tnew=1\tmissing=0\t"
                                           "to_run=1\tunrecordable=0\tinterrupted=1"));

        // JSON carries the names as they are.
        const QJsonArray scripts = QJsonDocument::fromJson(statusJson(report))
                                       .object()
                                       .value(QStringLiteral("scripts"))
                                       .toArray();
        EXPECT_EQ(scripts[0].toObject().value(QStringLiteral("script")).toString(), c.name);
        const QJsonObject interrupted = scripts[2].toObject();
        EXPECT_EQ(interrupted.value(QStringLiteral("interruptedAt")).toString(),
                  QStringLiteral("2026-12-16T06:10:00"));
        EXPECT_EQ(interrupted.value(QStringLiteral("workstation")).toString(), c.name);
        EXPECT_EQ(interrupted.value(QStringLiteral("log")).toString(), c.name);
        EXPECT_FALSE(scripts[0].toObject().contains(QStringLiteral("interruptedAt")));
    }
}

}  // namespace
}  // namespace qm::cli
