#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qm::test {

// A fresh temporary folder, removed with its content at the end of the test. path() ends with
// a separator, like the program folder it usually stands for.
class TempFolder {
public:
    TempFolder() {
        if (!m_dir.isValid()) {
            throw std::runtime_error("TempFolder: cannot create a temporary folder");
        }
    }

    QString path() const { return m_dir.path() + QStringLiteral("/"); }
    QString path(const QString& relative) const { return path() + relative; }

    // Writes the bytes to the relative path, creating missing folders; returns the full path.
    QString write(const QString& relative, const QByteArray& bytes) const {
        const QString full = path(relative);
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size()) {
            throw std::runtime_error("TempFolder: cannot write " + full.toStdString());
        }
        return full;
    }

    // A patch set: its list file naming the scripts in order, and each script's file (none for
    // a null text: a script the list names and the folder lacks).
    void writeSet(const QString& set,
                  const std::vector<std::pair<QString, QByteArray>>& scripts) const {
        QByteArray list;
        for (const auto& [name, text] : scripts) {
            list += name.toUtf8() + "\r\n";
            if (!text.isNull()) {
                write(set + QStringLiteral("/") + name, text);
            }
        }
        write(set + QStringLiteral(".patch"), list);
    }

    // Writes a file named by bytes that need not be UTF-8 (as a Windows archive may leave them),
    // creating missing folders the same way; "/" separates the folders.
    void writeRaw(const QByteArray& relative, const QByteArray& bytes) const {
        QByteArray native = QFile::encodeName(path());
        const QList<QByteArray> parts = relative.split('/');
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            native += parts[i] + '/';
            ::mkdir(native.constData(), 0700);
        }
        native += parts.last();
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written =
            fd >= 0 && ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) ==
                           static_cast<ssize_t>(bytes.size());
        if (fd >= 0) {
            ::close(fd);
        }
        if (!written) {
            throw std::runtime_error("TempFolder: cannot write " + relative.toStdString());
        }
    }

    QString mkdir(const QString& relative) const {
        const QString full = path(relative);
        if (!QDir().mkpath(full)) {
            throw std::runtime_error("TempFolder: cannot create " + full.toStdString());
        }
        return full;
    }

    QByteArray read(const QString& relative) const {
        QFile file(path(relative));
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("TempFolder: cannot read " + relative.toStdString());
        }
        return file.readAll();
    }

private:
    QTemporaryDir m_dir;
};

}  // namespace qm::test
