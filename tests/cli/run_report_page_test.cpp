// The run report page's text rules: what is escaped, and how much of a long log it holds (the
// page itself is checked in Chromium by tests/report).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include "common/TextLines.h"
#include "console/cli/RunReportPage.h"

namespace qm::cli {
namespace {

TEST(RunReportPageTest, EveryCharacterOfMarkupIsEscaped) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("<script>.sql"), QStringLiteral("&lt;script&gt;.sql")},
        {QStringLiteral("a & b"), QStringLiteral("a &amp; b")},
        {QStringLiteral("\"x\" 'y'"), QStringLiteral("&quot;x&quot; &#39;y&#39;")},
        {QStringLiteral("&amp;"), QStringLiteral("&amp;amp;")},
        {QStringLiteral("ação → 1"), QStringLiteral("ação → 1")},
        {QStringLiteral("100%1 %2"), QStringLiteral("100%1 %2")},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(htmlEscaped(text), escaped) << text.toStdString();
    }
}

// A name holding a placeholder of QString::arg stays as it is wherever it shows.
TEST(RunReportPageTest, NamesWithPlaceholdersAreNotFilledIn) {
    const QJsonObject report{
        {QStringLiteral("server"), QStringLiteral("srv%1")},
        {QStringLiteral("port"), QStringLiteral("1433")},
        {QStringLiteral("database"), QStringLiteral("dbVantorel")},
        {QStringLiteral("message"), QStringLiteral("falhou %1 %2")},
        {QStringLiteral("exitCode"), 1},
        {QStringLiteral("exitMeaning"), QStringLiteral("finished with failed batches")},
        {QStringLiteral("scripts"),
         QJsonArray{QJsonObject{{QStringLiteral("set"), QStringLiteral("%1")},
                                {QStringLiteral("script"), QStringLiteral("%2%3.sql")},
                                {QStringLiteral("result"), QStringLiteral("applied")},
                                {QStringLiteral("failedBatches"), 0}}}},
        {QStringLiteral("totals"), QJsonObject{{QStringLiteral("applied"), 1}}}};
    const QString page = QString::fromUtf8(runReportPage(report, {}));
    EXPECT_TRUE(
        page.contains(QStringLiteral("<title>Quillmark run report: dbVantorel on "
                                     "srv%1:1433</title>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<td>%1</td><td class=\"script\">%2%3.sql")));
    EXPECT_TRUE(page.contains(QStringLiteral("<b>falhou %1 %2</b>")));
}

// The lines handed over in pieces that end in the middle of a line, as a store may.
class PiecedLines : public MemoryLines {
public:
    void writeCrLf(const std::function<void(QByteArrayView)>& write) const override {
        QByteArray all;
        for (const QString& line : lines()) {
            all += line.toUtf8() + "\r\n";
        }
        for (qsizetype at = 0; at < all.size(); at += 7) {
            write(QByteArrayView(all).sliced(at, std::min<qsizetype>(7, all.size() - at)));
        }
    }
};

TEST(RunReportPageTest, ALongLogKeepsItsFirstAndLastLines) {
    for (const qsizetype count :
         {qsizetype(0), qsizetype(3), kPageLogLines, kPageLogLines + 1, kPageLogLines * 3 + 7}) {
        PiecedLines log;
        for (qsizetype i = 0; i < count; ++i) {
            log.append(QStringLiteral("linha %1 ação").arg(i));
        }
        const PageLog kept = pageLog(log);
        const qsizetype shown = std::min(count, kPageLogLines);
        ASSERT_EQ(kept.lines.size(), shown) << count;
        EXPECT_EQ(kept.leftOut, count - shown);
        if (count == 0) {
            continue;
        }
        EXPECT_EQ(kept.lines.first(), QStringLiteral("linha 0 ação"));
        EXPECT_EQ(kept.lines.last(), QStringLiteral("linha %1 ação").arg(count - 1));
        if (count > kPageLogLines) {
            EXPECT_EQ(kept.lines[kPageLogLines / 2 - 1],
                      QStringLiteral("linha %1 ação").arg(kPageLogLines / 2 - 1));
            EXPECT_EQ(kept.lines[kPageLogLines / 2],
                      QStringLiteral("linha %1 ação").arg(count - kPageLogLines / 2));
            const QString page = QString::fromUtf8(runReportPage({}, kept));
            EXPECT_TRUE(page.contains(QStringLiteral("… %1 lines left out; the log file has "
                                                     "them all …")
                                          .arg(count - kPageLogLines)));
        }
    }
}

}  // namespace
}  // namespace qm::cli
