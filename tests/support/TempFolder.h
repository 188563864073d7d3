#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <stdexcept>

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
