#pragma once

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <memory>
#include <stdexcept>

#include "TempFolder.h"
#include "console/window/ErrorDialog.h"
#include "console/window/MainWindow.h"
#include "console/window/MessageDialog.h"

namespace qm::test {

// A control of the window by its component name; a missing one fails the test loudly.
template <class T>
T* control(const QWidget& window, const QString& name) {
    T* found = window.findChild<T*>(name);
    if (found == nullptr) {
        throw std::runtime_error("no control named " + name.toStdString());
    }
    return found;
}

// Keeps a picture of the window for people to look at; the build folder collects them.
inline void saveScreenshot(QWidget& window, const QString& name) {
    QDir().mkpath(QStringLiteral(QUILLMARK_SCREENSHOTS));
    window.grab().save(QStringLiteral(QUILLMARK_SCREENSHOTS "/") + name + QStringLiteral(".png"));
}

// A program folder with a release version, two patch sets and one missing script.
inline void writeDemoProgramFolder(const TempFolder& folder) {
    folder.write("patch.ver", "202405\r\n");
    folder.write("01_base.patch", "create_tables.sql\r\nviews.sql\r\n");
    folder.write("01_base/create_tables.sql", "CREATE TABLE t1 (id int)\r\nGO\r\nPRINT 'ok'\r\n");
    folder.write("01_base/views.sql", "CREATE VIEW v1 AS SELECT 1 AS one\r\n");
    folder.write("02_fixes.patch", "fix_names.sql\r\nnot_shipped.sql\r\n");
    folder.write("02_fixes/fix_names.sql", "UPDATE t1 SET id = id\r\n");
}

// The main window over a program folder; Abort in the error dialog is recorded, not acted on.
struct WindowUnderTest {
    explicit WindowUnderTest(const TempFolder& folder)
        : window(std::make_unique<MainWindow>(folder.path("quillmark"), [this] { ++aborts; })) {
        // A dialog that no test answers would wait for ever: close it and fail the test.
        QObject::connect(&watchdog, &QTimer::timeout, [] {
            if (QWidget* dialog = QApplication::activeModalWidget()) {
                const QString title = dialog->windowTitle();
                dialog->close();
                QTest::qFail(qPrintable("unexpected dialog: " + title), __FILE__, __LINE__);
            }
        });
        watchdog.start(2000);
    }

    ~WindowUnderTest() {
        MessageDialog::clearTestHook();
        ErrorDialog::clearTestHook();
    }

    // Shows the window and waits until it is on screen.
    bool showExposed() {
        window->show();
        return QTest::qWaitForWindowExposed(window.get());
    }

    template <class T>
    T* get(const QString& name) const {
        return control<T>(*window, name);
    }

    int aborts = 0;
    QTimer watchdog;
    std::unique_ptr<MainWindow> window;
};

}  // namespace qm::test
