#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "common/Error.h"
#include "console/window/ErrorDialog.h"
#include "console/window/HandlerGuard.h"
#include "console/window/MessageDialog.h"

using namespace qm;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Runs `act` on the modal dialog as soon as it is open.
void whenOpen(std::function<void(QWidget*)> act) {
    QTimer::singleShot(0, [act] {
        QWidget* dialog = QApplication::activeModalWidget();
        QVERIFY(dialog != nullptr);
        act(dialog);
    });
}

// Object names of the dialog's push buttons, left to right.
QStringList buttonsLeftToRight(QWidget* dialog) {
    QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    std::sort(buttons.begin(), buttons.end(),
              [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
    QStringList names;
    for (QPushButton* b : buttons) {
        names.append(b->objectName());
    }
    return names;
}

QString defaultButtonName(QWidget* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->isDefault()) {
            return b->objectName();
        }
    }
    return {};
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() {
        MessageDialog::clearTestHook();
        ErrorDialog::clearTestHook();
    }

    void messageDialogLayout_data() {
        QTest::addColumn<std::optional<QString>>("title");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QStringList>("expectedOrder");
        QTest::addColumn<QString>("expectedDefault");

        const std::optional<QString> none;
        QTest::newRow("confirmation titled, Cancel|Yes")
            << std::optional<QString>("Atenção") << int(MsgKind::Confirmation) << (mbCancel | mbYes)
            << "Atenção" << QStringList{"btnYes", "btnCancel"} << "btnYes";
        QTest::newRow("error, OK") << none << int(MsgKind::Error) << int(mbOK) << "Error"
                                   << QStringList{"btnOK"} << "btnOK";
        QTest::newRow("information, Cancel|OK")
            << none << int(MsgKind::Information) << (mbCancel | mbOK) << "Information"
            << QStringList{"btnOK", "btnCancel"} << "btnOK";
        QTest::newRow("warning, all four")
            << none << int(MsgKind::Warning) << (mbCancel | mbOK | mbNo | mbYes) << "Warning"
            << QStringList{"btnYes", "btnNo", "btnOK", "btnCancel"} << "btnYes";
        QTest::newRow("confirmation, No|Cancel")
            << none << int(MsgKind::Confirmation) << (mbNo | mbCancel) << "Confirmation"
            << QStringList{"btnNo", "btnCancel"} << "btnCancel";
        QTest::newRow("only No") << none << int(MsgKind::Confirmation) << int(mbNo)
                                 << "Confirmation" << QStringList{"btnNo"} << "btnNo";
        QTest::newRow("empty set means OK") << none << int(MsgKind::Information) << 0
                                            << "Information" << QStringList{"btnOK"} << "btnOK";
    }

    // Escape answers Cancel whatever buttons are shown.
    void messageDialogLayout() {
        QFETCH(std::optional<QString>, title);
        QFETCH(int, kind);
        QFETCH(int, buttons);
        QFETCH(QString, expectedTitle);
        QFETCH(QStringList, expectedOrder);
        QFETCH(QString, expectedDefault);

        QString seenTitle;
        QStringList seenOrder;
        QString seenDefault;
        bool wasModal = false;
        whenOpen([&](QWidget* dialog) {
            seenTitle = dialog->windowTitle();
            seenOrder = buttonsLeftToRight(dialog);
            seenDefault = defaultButtonName(dialog);
            wasModal = dialog->isModal();
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        const MsgButton answer =
            MessageDialog::ask(nullptr, title, "text", static_cast<MsgKind>(kind), buttons);
        QCOMPARE(seenTitle, expectedTitle);
        QCOMPARE(seenOrder, expectedOrder);
        QCOMPARE(seenDefault, expectedDefault);
        QVERIFY(wasModal);
        QCOMPARE(answer, mbCancel);
    }

    void enterPressesTheDefaultAndClicksAnswerTheirButton() {
        whenOpen([](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Return); });
        QCOMPARE(
            MessageDialog::ask(nullptr, std::nullopt, "t", MsgKind::Information, mbCancel | mbOK),
            mbOK);

        whenOpen([](QWidget* dialog) {
            QTest::mouseClick(dialog->findChild<QPushButton*>("btnNo"), Qt::LeftButton);
        });
        QCOMPARE(MessageDialog::ask(nullptr, std::nullopt, "t", MsgKind::Warning,
                                    mbYes | mbNo | mbCancel),
                 mbNo);
    }

    void closingByTitleBarGivesCancel() {
        whenOpen([](QWidget* dialog) { dialog->close(); });
        QCOMPARE(MessageDialog::ask(nullptr, std::nullopt, "t", MsgKind::Error, mbOK), mbCancel);
    }

    void lineBreaksAreMadeUniform_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("CR LF") << "a\r\nb"
                               << "a\nb";
        QTest::newRow("LF CR") << "a\n\rb"
                               << "a\nb";
        QTest::newRow("lone CR") << "a\rb"
                                 << "a\nb";
        QTest::newRow("lone LF") << "a\nb"
                                 << "a\nb";
        QTest::newRow("two CRs give an empty line") << "a\r\rb"
                                                    << "a\n\nb";
        QTest::newRow("CR LF then CR") << "a\r\n\rb"
                                       << "a\n\nb";
        QTest::newRow("LF CR then LF") << "a\n\r\nb"
                                       << "a\n\nb";
        QTest::newRow("trailing CR") << "a\r"
                                     << "a\n";
        QTest::newRow("markup stays text") << "<b>x</b>"
                                           << "<b>x</b>";
    }

    void lineBreaksAreMadeUniform() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QString labelText;
        Qt::TextFormat format = Qt::AutoText;
        whenOpen([&](QWidget* dialog) {
            auto* label = dialog->findChild<QLabel*>("text");
            labelText = label->text();
            format = label->textFormat();
            dialog->close();
        });
        MessageDialog::ask(nullptr, std::nullopt, text, MsgKind::Information, mbOK);
        QCOMPARE(labelText, shown);
        QCOMPARE(format, Qt::PlainText);
    }

    void testHookAnswersWithoutOpening() {
        MessageDialog::setNextAnswer(mbYes);
        MessageDialog::setNextAnswer(mbCancel);
        QCOMPARE(MessageDialog::ask(nullptr, QString("T"), "one", MsgKind::Confirmation,
                                    mbYes | mbCancel),
                 mbYes);
        QCOMPARE(MessageDialog::ask(nullptr, std::nullopt, "two", MsgKind::Information, mbOK),
                 mbCancel);
        const QList<MessageDialog::Shown> shown = MessageDialog::takeShown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].title, std::optional<QString>("T"));
        QCOMPARE(shown[1].text, QString("two"));
        QVERIFY(MessageDialog::takeShown().isEmpty());
    }

    void errorDialogShowsTitleTextAndButtons() {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        whenOpen([&](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QVERIFY(box != nullptr);
            title = box->windowTitle();
            text = box->text();
            buttons = box->standardButtons();
            defaultButton = box->standardButton(box->defaultButton());
            QTest::keyClick(box, Qt::Key_Escape);
        });
        const ErrorDialog::Answer answer =
            ErrorDialog::ask(nullptr, "quillmark", "File not found.\n\nPress OK");
        QCOMPARE(title, QString("quillmark"));
        QCOMPARE(text, QString("File not found.\n\nPress OK"));
        QCOMPARE(buttons, QMessageBox::Ok | QMessageBox::Abort);
        QCOMPARE(defaultButton, QMessageBox::Ok);
        QCOMPARE(answer, ErrorDialog::Continue);

        whenOpen([](QWidget* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            QTest::mouseClick(box->button(QMessageBox::Abort), Qt::LeftButton);
        });
        QCOMPARE(ErrorDialog::ask(nullptr, "quillmark", "x"), ErrorDialog::Abort);

        whenOpen([](QWidget* dialog) { dialog->close(); });
        QCOMPARE(ErrorDialog::ask(nullptr, "quillmark", "x"), ErrorDialog::Continue);
    }

    void guardShowsEscapedErrors_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("expectedText");
        const QString tail =
            "\n\nPress OK to ignore and risk data corruption.\n"
            "Press Abort to kill the program.";
        QTest::newRow("system error without stop") << 0 << "File not found." + tail;
        QTest::newRow("database error keeps its stop")
            << 1 << "DBError : [0001] : gone.\r\nserver said so." + tail;
        QTest::newRow("standard exception") << 2 << "bad things." + tail;
        QTest::newRow("empty message") << 3 << tail;
    }

    void guardShowsEscapedErrors() {
        QFETCH(int, which);
        QFETCH(QString, expectedText);
        int ends = 0;
        HandlerGuard guard(nullptr, "/opt/app/quillmark.exe", [&] { ++ends; });
        ErrorDialog::setNextAnswer(ErrorDialog::Continue);
        bool after = false;
        const bool completed = guard.run([&] {
            switch (which) {
                case 0:
                    throw Error(kind::InOut, "File not found");
                case 1:
                    throw DatabaseError("DBError : [0001] : gone.\r\nserver said so.");
                case 2:
                    throw std::runtime_error("bad things");
                default:
                    throw Error(kind::InOut, "");
            }
            after = true;
        });
        QVERIFY(!completed);
        QVERIFY(!after);
        QCOMPARE(ErrorDialog::takeShown(), QStringList{expectedText});
        QCOMPARE(ends, 0);
        QVERIFY(guard.run([] {}));
    }

    void abortEndsTheProcess() {
        int ends = 0;
        HandlerGuard guard(nullptr, "quillmark", [&] { ++ends; });
        ErrorDialog::setNextAnswer(ErrorDialog::Abort);
        guard.run([] { throw Error(kind::InOut, "Access denied"); });
        QCOMPARE(ends, 1);
    }

    // A second error while the first one's dialog is open ends the program without a dialog.
    void secondErrorWhileDialogOpenEndsTheProcess() {
        int ends = 0;
        HandlerGuard guard(nullptr, "quillmark", [&] { ++ends; });
        int endsSeenInside = -1;
        whenOpen([&](QWidget* dialog) {
            guard.run([] { throw Error(kind::InOut, "second"); });
            endsSeenInside = ends;
            dialog->close();
        });
        guard.run([] { throw Error(kind::InOut, "first"); });
        QCOMPARE(endsSeenInside, 1);
        QCOMPARE(ends, 1);
        QVERIFY(!guard.dialogOpen());
    }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
