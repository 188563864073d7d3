#include "console/cli/RunReportPage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <array>
#include <deque>

#include "common/TextLines.h"

namespace qm::cli {

namespace {

// What a script's result is called on the page, and its colour in the bar and the table.
struct ResultLook {
    const char* key;
    const char* words;
    const char* colour;
};

constexpr std::array<ResultLook, 6> kResults{{
    {"applied", "applied", "#2e7d32"},
    {"unrecorded", "not recorded", "#c62828"},
    {"interrupted", "interrupted", "#7b1fa2"},
    {"unknown", "unknown: no reply", "#ef8f00"},
    {"alreadyApplied", "already applied", "#90a4ae"},
    {"notRun", "not run", "#d5dde2"},
}};

const ResultLook& lookOf(const QString& result) {
    for (const ResultLook& look : kResults) {
        if (result == QLatin1String(look.key)) {
            return look;
        }
    }
    return kResults.back();
}

QString reasonWords(const QString& reason) {
    if (reason == QStringLiteral("leftTransactionOpen")) {
        return QStringLiteral("left a transaction open");
    }
    if (reason == QStringLiteral("couldNotRun")) {
        return QStringLiteral("could not run");
    }
    if (reason == QStringLiteral("undone")) {
        return QStringLiteral("stopped, nothing of it stays");
    }
    if (reason == QStringLiteral("notStarted")) {
        return QStringLiteral("stopped before any of its batches left");
    }
    return reason;
}

// The outcome's words and its badge's class.
std::pair<QString, QString> outcomeLook(const QJsonObject& report) {
    const int code = report.value(QStringLiteral("exitCode")).toInt();
    const QString meaning = report.value(QStringLiteral("exitMeaning")).toString();
    const QString words = meaning.isEmpty() ? meaning : meaning.front().toUpper() + meaning.mid(1);
    switch (code) {
        case 0:
            return {words, QStringLiteral("ok")};
        case 1:
            return {words, QStringLiteral("warn")};
        case 2:
            return {words, QStringLiteral("refused")};
        default:
            return {words, QStringLiteral("bad")};
    }
}

QString text(const QJsonValue& value, const QString& none = QStringLiteral("–")) {
    if (value.isDouble()) {
        return QString::number(value.toInteger());
    }
    if (value.isBool()) {
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    }
    const QString s = value.toString();
    return s.isEmpty() ? none : s;
}

QString duration(const QJsonObject& report) {
    const QDateTime start =
        QDateTime::fromString(report.value(QStringLiteral("startedAt")).toString(), Qt::ISODate);
    const QDateTime end =
        QDateTime::fromString(report.value(QStringLiteral("endedAt")).toString(), Qt::ISODate);
    if (!start.isValid() || !end.isValid()) {
        return QStringLiteral("–");
    }
    const qint64 s = std::max<qint64>(0, start.secsTo(end));
    if (s < 60) {
        return QStringLiteral("%1 s").arg(s);
    }
    if (s < 3600) {
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    }
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60);
}

const char* const kStyle = R"(
:root{--ink:#1d2733;--soft:#5b6b7b;--line:#dfe5ea;--band:#1f4e79;--paper:#fff;--tint:#f5f7f9}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 "Segoe UI","DejaVu Sans",Arial,sans-serif;color:var(--ink);background:var(--tint)}
header{background:var(--band);color:#fff;padding:18px 28px 20px}
header .brand{font-size:12px;letter-spacing:.08em;text-transform:uppercase;opacity:.8}
header h1{margin:4px 0 10px;font-size:24px;font-weight:600;overflow-wrap:anywhere}
.badge{display:inline-block;padding:3px 12px;border-radius:12px;font-weight:600;font-size:13px}
.ok{background:#e3f4e4;color:#1b5e20}.warn{background:#fff1d6;color:#8a4b00}
.refused{background:#fde7c8;color:#7a3d00}.bad{background:#fde0e0;color:#a31515}
main{display:grid;grid-template-columns:minmax(0,1fr);gap:20px;padding:20px 28px 28px}
@media (min-width:1400px){main{grid-template-columns:minmax(0,3fr) minmax(0,2fr)}
 .log pre{max-height:calc(100vh - 120px)}}
section{background:var(--paper);border:1px solid var(--line);border-radius:6px;padding:16px 20px;margin-bottom:20px}
h2{font-size:15px;margin:0 0 12px;color:var(--band)}
.tiles{display:flex;flex-wrap:wrap;gap:12px;margin:0 0 16px}
.tile{flex:1 1 150px;border:1px solid var(--line);border-radius:6px;padding:10px 14px;background:var(--tint)}
.tile b{display:block;font-size:22px;font-weight:600;line-height:1.2}.tile span{color:var(--soft);font-size:12.5px}
dl.facts{display:grid;grid-template-columns:max-content minmax(0,1fr) max-content minmax(0,1fr);gap:6px 18px;margin:0}
@media (max-width:900px){dl.facts{grid-template-columns:max-content minmax(0,1fr)}}
dl.facts dt{color:var(--soft)}dl.facts dd{margin:0;overflow-wrap:anywhere}
.release{font-size:18px;font-weight:600}.mono{font-family:"DejaVu Sans Mono",Consolas,monospace;font-size:12.5px}
.ending{border-left:4px solid #ef8f00;background:#fff8ec;padding:8px 12px;margin:14px 0 0;overflow-wrap:anywhere}
.legend{display:flex;flex-wrap:wrap;gap:4px 16px;margin:8px 0 14px;color:var(--soft)}
.legend i{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px;vertical-align:-1px}
table{width:100%;border-collapse:collapse}
th{text-align:left;font-weight:600;color:var(--soft);border-bottom:2px solid var(--line);padding:6px 8px;font-size:12.5px}
td{border-bottom:1px solid var(--line);padding:6px 8px;vertical-align:top;overflow-wrap:break-word}
td.script{overflow-wrap:anywhere;width:60%}
td.n{text-align:right;white-space:nowrap}
.result{display:inline-block;padding:1px 8px;border-radius:10px;color:#fff;font-size:12.5px;white-space:nowrap}
.result.pale{color:var(--ink)}
.note{color:var(--soft);font-size:12.5px}
ul.errors{margin:6px 0 0;padding-left:18px}ul.errors li{color:#a31515;white-space:pre-wrap}
.log pre{margin:0;overflow:auto;max-height:640px;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere;background:#1e252d;color:#e4e9ee;padding:12px 14px;border-radius:4px}
footer{color:var(--soft);font-size:12px;padding:0 28px 24px}
@media print{body{background:#fff}main{display:block}section{break-inside:avoid-page}.log pre{max-height:none;background:#fff;color:#000;border:1px solid var(--line)}}
)";

class Page {
public:
    explicit Page(const QJsonObject& report) : m_r(report) {}

    QByteArray make(const PageLog& log) {
        head();
        m_out += QStringLiteral("<main><div>");
        facts();
        scripts();
        m_out += QStringLiteral("</div>");
        logSection(log);
        m_out += QStringLiteral(
            "</main><footer>Made by Quillmark from the run's own report (the "
            "same as <span class=\"mono\">patch --json</span>).</footer>"
            "</body></html>\n");
        return m_out.toUtf8();
    }

private:
    QString field(const char* name) const {
        return htmlEscaped(text(m_r.value(QLatin1String(name))));
    }

    QString target() const {
        return htmlEscaped(text(m_r.value(QStringLiteral("database"))) + QStringLiteral(" on ") +
                           text(m_r.value(QStringLiteral("server"))) + u':' +
                           text(m_r.value(QStringLiteral("port"))));
    }

    void head() {
        const auto [words, look] = outcomeLook(m_r);
        m_out += QStringLiteral(
                     "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                     "<title>Quillmark run report: %1</title><style>")
                     .arg(target());
        m_out += QString::fromLatin1(kStyle);
        m_out += QStringLiteral(
                     "</style></head><body><header><div class=\"brand\">Quillmark · run report"
                     "</div><h1>%1</h1><span class=\"badge %2\" id=\"outcome\">%3</span>"
                     "</header>")
                     .arg(target(), look, htmlEscaped(words));
    }

    void fact(const QString& name, const QString& valueHtml) {
        m_out += QStringLiteral("<dt>%1</dt><dd>%2</dd>").arg(name, valueHtml);
    }

    void tile(const QString& valueHtml, const QString& name, const char* id) {
        m_out += QStringLiteral("<div class=\"tile\"><b id=\"%1\">%2</b><span>%3</span></div>")
                     .arg(QLatin1String(id), valueHtml, name);
    }

    void facts() {
        const QJsonObject totals = m_r.value(QStringLiteral("totals")).toObject();
        m_out += QStringLiteral("<section><h2>Run</h2><div class=\"tiles\">");
        tile(field("releaseBefore") + QStringLiteral(" → ") + field("releaseAfter"),
             QStringLiteral("release before → after (the folder's: ") + field("release") + u')',
             "release");
        tile(QStringLiteral("%1 / %2")
                 .arg(totals.value(QStringLiteral("applied")).toInt())
                 .arg(totals.value(QStringLiteral("scripts")).toInt()),
             QStringLiteral("scripts applied"), "applied");
        tile(QString::number(totals.value(QStringLiteral("failedBatches")).toInt()),
             QStringLiteral("failed batches"), "failed");
        tile(htmlEscaped(duration(m_r)), QStringLiteral("duration"), "duration");
        m_out += QStringLiteral("</div><dl class=\"facts\">");
        fact(QStringLiteral("Server"), field("server") + u':' + field("port"));
        fact(QStringLiteral("Database"), field("database"));
        fact(QStringLiteral("Login"), m_r.value(QStringLiteral("windowsAuth")).toBool()
                                          ? QStringLiteral("integrated (Kerberos)")
                                          : field("user"));
        const QString plan = m_r.value(QStringLiteral("plan")).toString();
        fact(QStringLiteral("Plan"),
             plan.isEmpty() ? QStringLiteral("<span class=\"note\">not bound to a plan</span>")
                            : QStringLiteral("<span class=\"mono\" id=\"plan\">%1</span>")
                                  .arg(htmlEscaped(plan)));
        // ISO 8601 with a space for people: 2026-12-16 06:12:27.
        fact(QStringLiteral("Started"), field("startedAt").replace(u'T', u' '));
        fact(QStringLiteral("Ended"), field("endedAt").replace(u'T', u' '));
        fact(QStringLiteral("Changed the database"), field("changed"));
        fact(QStringLiteral("Release recorded"), field("versionRecorded"));
        fact(QStringLiteral("Exit code"), field("exitCode") +
                                              QStringLiteral(" <span class=\"note\">(") +
                                              field("exitMeaning") + QStringLiteral(")</span>"));
        fact(QStringLiteral("Log file"),
             QStringLiteral("<span class=\"mono\">%1</span>").arg(field("logFile")));
        m_out += QStringLiteral("</dl>");
        const QString message = m_r.value(QStringLiteral("message")).toString();
        const QString reason = m_r.value(QStringLiteral("reason")).toString();
        if (!message.isEmpty() || !reason.isEmpty()) {
            m_out += QStringLiteral(
                         "<p class=\"ending\" id=\"ending\"><b>%1</b> <span class=\"note "
                         "mono\">%2</span></p>")
                         .arg(htmlEscaped(message), htmlEscaped(reason));
        }
        m_out += QStringLiteral("</section>");
    }

    // One bar in the results' proportions, each part titled with its count.
    void bar(const QJsonObject& totals, int count) {
        m_out += QStringLiteral(
            "<svg width=\"100%\" height=\"22\" viewBox=\"0 0 1000 22\" preserveAspectRatio=\"none\""
            " role=\"img\" aria-label=\"scripts by result\">");
        double x = 0;
        QString legend;
        for (const ResultLook& look : kResults) {
            const int n = totals.value(QLatin1String(look.key)).toInt();
            if (n == 0) {
                continue;
            }
            const double w = 1000.0 * n / count;
            m_out += QStringLiteral(
                         "<rect x=\"%1\" y=\"0\" width=\"%2\" height=\"22\" fill=\"%3\">"
                         "<title>%4: %5</title></rect>")
                         .arg(x, 0, 'f', 2)
                         .arg(w, 0, 'f', 2)
                         .arg(QLatin1String(look.colour), QLatin1String(look.words))
                         .arg(n);
            x += w;
            legend += QStringLiteral("<span><i style=\"background:%1\"></i>%2 %3</span>")
                          .arg(QLatin1String(look.colour))
                          .arg(n)
                          .arg(QLatin1String(look.words));
        }
        m_out += QStringLiteral("</svg><div class=\"legend\">") + legend + QStringLiteral("</div>");
    }

    void scripts() {
        const QJsonArray list = m_r.value(QStringLiteral("scripts")).toArray();
        const QJsonObject totals = m_r.value(QStringLiteral("totals")).toObject();
        m_out += QStringLiteral("<section><h2>Scripts: %1, failed batches: %2</h2>")
                     .arg(list.size())
                     .arg(totals.value(QStringLiteral("failedBatches")).toInt());
        if (list.isEmpty()) {
            m_out += QStringLiteral(
                "<p class=\"note\">No script was listed for this run.</p>"
                "</section>");
            return;
        }
        bar(totals, static_cast<int>(list.size()));
        m_out += QStringLiteral(
            "<table id=\"scripts\"><thead><tr><th>#</th><th>Set</th><th>Script</th>"
            "<th>Before</th><th>Result</th><th>Batches</th><th>Failed</th></tr></thead><tbody>");
        int row = 0;
        for (const QJsonValue& value : list) {
            scriptRow(++row, value.toObject());
        }
        m_out += QStringLiteral("</tbody></table></section>");
    }

    void scriptRow(int row, const QJsonObject& s) {
        const QString result = s.value(QStringLiteral("result")).toString();
        const ResultLook& look = lookOf(result);
        const bool pale = result == QStringLiteral("notRun");
        QString detail;
        if (const QString reason = s.value(QStringLiteral("reason")).toString();
            !reason.isEmpty()) {
            detail += QStringLiteral("<div class=\"note\">%1</div>")
                          .arg(htmlEscaped(reasonWords(reason)));
        }
        if (const QString at = s.value(QStringLiteral("appliedAt")).toString(); !at.isEmpty()) {
            detail +=
                QStringLiteral("<div class=\"note\">applied at %1</div>").arg(htmlEscaped(at));
        }
        if (const QString message = s.value(QStringLiteral("lastMessage")).toString();
            !message.isEmpty()) {
            detail += QStringLiteral("<div class=\"note\">server's last message: %1</div>")
                          .arg(htmlEscaped(message));
        }
        const QJsonArray errors = s.value(QStringLiteral("errors")).toArray();
        const int failed = s.value(QStringLiteral("failedBatches")).toInt();
        if (!errors.isEmpty()) {
            detail += QStringLiteral("<ul class=\"errors\">");
            for (const QJsonValue& e : errors) {
                const QJsonObject error = e.toObject();
                detail += QStringLiteral("<li>batch %1: %2</li>")
                              .arg(error.value(QStringLiteral("batch")).toInt())
                              .arg(htmlEscaped(error.value(QStringLiteral("error")).toString()));
            }
            detail += QStringLiteral("</ul>");
            if (failed > errors.size()) {
                detail += QStringLiteral("<div class=\"note\">%1 more in the log</div>")
                              .arg(failed - errors.size());
            }
        }
        m_out +=
            QStringLiteral(
                "<tr><td class=\"n\">%1</td><td>%2</td><td class=\"script\">%3%4</td><td>%5</td>"
                "<td><span class=\"result%6\" style=\"background:%7\">%8</span></td>"
                "<td class=\"n\">%9</td>")
                .arg(row)
                .arg(htmlEscaped(s.value(QStringLiteral("set")).toString()),
                     htmlEscaped(s.value(QStringLiteral("script")).toString()), detail,
                     htmlEscaped(text(s.value(QStringLiteral("before")))),
                     pale ? QStringLiteral(" pale") : QString(), QLatin1String(look.colour),
                     QLatin1String(look.words),
                     htmlEscaped(text(s.value(QStringLiteral("batches")))));
        m_out += QStringLiteral("<td class=\"n\">%1</td></tr>").arg(failed);
    }

    void logSection(const PageLog& log) {
        m_out += QStringLiteral("<section class=\"log\"><h2>Log</h2>");
        if (log.lines.isEmpty()) {
            m_out += QStringLiteral("<p class=\"note\">No log lines.</p></section>");
            return;
        }
        m_out += QStringLiteral("<pre id=\"log\">");
        for (qsizetype i = 0; i < log.lines.size(); ++i) {
            if (log.leftOut > 0 && i == kPageLogLines / 2) {
                m_out += QStringLiteral("\n… %1 lines left out; the log file has them all …\n\n")
                             .arg(log.leftOut);
            }
            m_out += htmlEscaped(log.lines[i]);
            m_out += u'\n';
        }
        m_out += QStringLiteral("</pre></section>");
    }

    const QJsonObject& m_r;
    QString m_out;
};

}  // namespace

QString htmlEscaped(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'&':
                out += QStringLiteral("&amp;");
                break;
            case u'<':
                out += QStringLiteral("&lt;");
                break;
            case u'>':
                out += QStringLiteral("&gt;");
                break;
            case u'"':
                out += QStringLiteral("&quot;");
                break;
            case u'\'':
                out += QStringLiteral("&#39;");
                break;
            default:
                out += c;
        }
    }
    return out;
}

PageLog pageLog(const TextLines& log) {
    const qsizetype half = kPageLogLines / 2;
    QStringList head;
    std::deque<QByteArray> tail;
    qsizetype total = 0;
    QByteArray partial;  // a line a piece ended in the middle of
    const auto take = [&](QByteArrayView line) {
        ++total;
        if (head.size() < half) {
            head << QString::fromUtf8(line);
            return;
        }
        tail.emplace_back(line.toByteArray());
        if (static_cast<qsizetype>(tail.size()) > half) {
            tail.pop_front();
        }
    };
    log.writeCrLf([&](QByteArrayView bytes) {
        qsizetype start = 0;
        // A line end split between two pieces.
        if (partial.endsWith('\r') && bytes.startsWith('\n')) {
            partial.chop(1);
            take(partial);
            partial.clear();
            start = 1;
        }
        for (qsizetype at; (at = bytes.indexOf("\r\n", start)) >= 0; start = at + 2) {
            if (partial.isEmpty()) {
                take(bytes.sliced(start, at - start));
            } else {
                partial += bytes.sliced(start, at - start);
                take(partial);
                partial.clear();
            }
        }
        partial += bytes.sliced(start);
    });
    PageLog kept{head, total - head.size() - static_cast<qsizetype>(tail.size())};
    for (const QByteArray& line : tail) {
        kept.lines << QString::fromUtf8(line);
    }
    return kept;
}

QByteArray runReportPage(const QJsonObject& report, const PageLog& log) {
    return Page(report).make(log);
}

}  // namespace qm::cli
