#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace qm::test {

// The program under test: this build's, or the one QUILLMARK_TEST_PROGRAM names, started through
// QUILLMARK_TEST_LAUNCHER. That is how a Windows build runs here, under wine, which shows this
// system's root as drive Z:.
struct ProgramUnderTest {
    QString launcher;
    QString path = QStringLiteral(QUILLMARK_EXECUTABLE);

    static const ProgramUnderTest& get() {
        static const ProgramUnderTest program = [] {
            ProgramUnderTest p;
            if (qEnvironmentVariableIsSet("QUILLMARK_TEST_PROGRAM")) {
                p.path = qEnvironmentVariable("QUILLMARK_TEST_PROGRAM");
                p.launcher = qEnvironmentVariable("QUILLMARK_TEST_LAUNCHER");
            }
            return p;
        }();
        return program;
    }
    bool underWine() const { return !launcher.isEmpty(); }

    // What to start: the launcher with the program as its first argument, or the program.
    QString command() const { return underWine() ? launcher : path; }
    QStringList arguments(const QStringList& args) const {
        return underWine() ? QStringList{path} + args : args;
    }

    // A path of this system as the program writes it.
    QString shown(const QString& hostPath) const {
        return underWine() ? QStringLiteral("Z:") + QString(hostPath).replace(u'/', u'\\')
                           : hostPath;
    }
    // Every path in a text the program wrote, as this system names it.
    QString onHost(QString text) const {
        if (!underWine()) {
            return text;
        }
        static const QRegularExpression drivePath(QStringLiteral("Z:(\\\\[^\\s\"]*)"));
        QRegularExpressionMatch match;
        qsizetype from = 0;
        while ((match = drivePath.match(text, from)).hasMatch()) {
            const QString host = match.captured(1).replace(u'\\', u'/');
            text.replace(match.capturedStart(), match.capturedLength(), host);
            from = match.capturedStart() + host.size();
        }
        return text;
    }
};

}  // namespace qm::test
