#include "RunLog.h"

#include <QDir>
#include <QLocale>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Error.h"
#include "TextFile.h"

namespace qm {

namespace {

// The time separator of the user's regional settings: the first character of the system's
// time format that is not a pattern letter.
const QString& regionalTimeSeparator() {
    static const QString separator = [] {
        const QString format = QLocale::system().timeFormat(QLocale::LongFormat);
        for (QChar c : format) {
            if (!c.isLetter() && !c.isSpace() && c != u'\'') {
                return QString(c);
            }
        }
        return QStringLiteral(":");
    }();
    return separator;
}

void appendPadded(QString& out, int value, int width) {
    char16_t digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    }
    out.append(QStringView(digits, width));
}

// "yyyy-mm-dd hh:nn:ss" with the regional time separator; built by hand, since formatting
// through QDateTime::toString dominates the cost of a log line.
QString timestamp(const QDateTime& now) {
    const QString& sep = regionalTimeSeparator();
    const QDate date = now.date();
    const QTime time = now.time();
    QString out;
    out.reserve(19 + 2 * sep.size());
    appendPadded(out, date.year(), 4);
    out += u'-';
    appendPadded(out, date.month(), 2);
    out += u'-';
    appendPadded(out, date.day(), 2);
    out += u' ';
    appendPadded(out, time.hour(), 2);
    out += sep;
    appendPadded(out, time.minute(), 2);
    out += sep;
    appendPadded(out, time.second(), 2);
    return out;
}

// Characters of the server text that could lead the file out of the logs folder or are not
// allowed in a file name.
QString serverPart(QString server) {
    for (QChar c : {QChar(u'\\'), QChar(u','), QChar(u'/')}) {
        server.replace(c, QChar(u'_'));
    }
    return server;
}

}  // namespace

QDateTime RunLog::localNow() {
    thread_local std::time_t second = -1;
    thread_local QDateTime now;
    const std::time_t current = std::time(nullptr);
    if (current != second) {
        second = current;
        now = QDateTime::currentDateTime();
    }
    return now;
}

RunLog::RunLog(TextLines& lines, Clock clock) : m_lines(lines), m_clock(std::move(clock)) {}

void RunLog::AddLog(const QString& message) {
    const QString line = timestamp(m_clock()) + QStringLiteral(" -> ") + message;
    if (!message.contains(u'\r') && !message.contains(u'\n')) {
        m_lines.append(line);
        return;
    }
    for (const QString& part : splitLines(line)) {
        m_lines.append(part);
    }
}

void RunLog::ClearLog() {
    m_lines.clear();
}

QString RunLog::SaveLog(const QString& appDir, const QString& serverText) {
    QDir().mkpath(appDir + QStringLiteral("logs"));
    const QString stamp = m_clock().toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString path = appDir + QStringLiteral("logs") + pathSeparator() +
                         serverPart(serverText) + QStringLiteral("_") + stamp +
                         QStringLiteral(".log");

    std::FILE* file = platform::openStream(path, "wb");
    if (file == nullptr) {
        throw createFileError(path, errno);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(file, &std::fclose);
    QByteArray chunk;
    for (const QString& line : m_lines.lines()) {
        chunk += line.toUtf8();
        chunk += "\r\n";
        if (chunk.size() >= (1 << 20)) {
            std::fwrite(chunk.constData(), 1, static_cast<size_t>(chunk.size()), file);
            chunk.clear();
        }
    }
    std::fwrite(chunk.constData(), 1, static_cast<size_t>(chunk.size()), file);
    if (std::ferror(file) || std::fclose(owner.release()) != 0) {
        throw createFileError(path, errno);
    }
    return path;
}

}  // namespace qm
