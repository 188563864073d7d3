#include "RunLog.h"

#include <QDir>
#include <QLocale>
#include <memory>
#include <cerrno>
#include <cstdio>

#include "Error.h"
#include "TextFile.h"

namespace qm {

namespace {

// The time separator of the user's regional settings: the first character of the system's
// time format that is not a pattern letter.
QString regionalTimeSeparator() {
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

QString timestamp(const QDateTime& now) {
    const QString sep = regionalTimeSeparator();
    return now.toString(QStringLiteral("yyyy-MM-dd ")) +
           now.toString(QStringLiteral("HH'%1'mm'%1'ss").arg(sep));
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

RunLog::RunLog(TextLines& lines, Clock clock) : m_lines(lines), m_clock(std::move(clock)) {}

void RunLog::AddLog(const QString& message) {
    const QStringList parts = splitLines(timestamp(m_clock()) + QStringLiteral(" -> ") + message);
    for (const QString& line : parts) {
        m_lines.append(line);
    }
}

void RunLog::ClearLog() { m_lines.clear(); }

QString RunLog::SaveLog(const QString& appDir, const QString& serverText) {
    QDir().mkpath(appDir + QStringLiteral("logs"));
    const QString stamp = m_clock().toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString path = appDir + QStringLiteral("logs") + pathSeparator() + serverPart(serverText) +
                         QStringLiteral("_") + stamp + QStringLiteral(".log");

    const QByteArray native = path.toLocal8Bit();
    std::FILE* file = std::fopen(native.constData(), "wb");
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
