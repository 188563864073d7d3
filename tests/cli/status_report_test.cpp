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
        report.scripts.push_back({QStringLiteral("new"), c.name, c.name, QString()});
        report.scripts.push_back({QStringLiteral("applied"), QStringLiteral("S"), c.name,
                                  QStringLiteral("2026-12-16T06:12:27")});
        const QStringList lines = statusText(report).split(u'\n');
        ASSERT_EQ(lines.size(), 4);  // two scripts, the summary, the empty rest after it
        EXPECT_EQ(lines[0], QStringLiteral("new\t") + c.written + u'\t' + c.written);
        EXPECT_EQ(lines[1], QStringLiteral("applied\tS\t") + c.written +
                                QStringLiteral("\t2026-12-16T06:12:27"));
        EXPECT_EQ(lines[0].count(u'\t'), 2);

        // JSON carries the names as they are.
        const QJsonArray scripts = QJsonDocument::fromJson(statusJson(report))
                                       .object()
                                       .value(QStringLiteral("scripts"))
                                       .toArray();
        EXPECT_EQ(scripts[0].toObject().value(QStringLiteral("script")).toString(), c.name);
    }
}

}  // namespace
}  // namespace qm::cli
