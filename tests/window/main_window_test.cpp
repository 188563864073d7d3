#include <Qsci/qscilexersql.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTreeView>
#include <QtTest>

#include "WindowFixture.h"
#include "console/TForm1.h"
#include "console/window/ScriptEditor.h"

using namespace qm;
using namespace qm::test;

namespace {

QModelIndex findNode(QTreeView* tree, const QString& text) {
    const QModelIndexList hits =
        tree->model()->match(tree->model()->index(0, 0), Qt::DisplayRole, text, 1,
                             Qt::MatchExactly | Qt::MatchRecursive);
    return hits.isEmpty() ? QModelIndex() : hits.first();
}

void clickNode(QTreeView* tree, const QString& text) {
    const QModelIndex index = findNode(tree, text);
    QVERIFY2(index.isValid(), qPrintable(text));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void layoutGeometry_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("Panel2") << "Panel2" << QRect(0, 0, 796, 97);
        QTest::newRow("Image2") << "Image2" << QRect(0, 0, 217, 96);
        QTest::newRow("Image1") << "Image1" << QRect(743, 16, 52, 49);
        QTest::newRow("lblPatchVersion") << "lblPatchVersion" << QRect(1, 71, 794, 25);
        QTest::newRow("Panel1") << "Panel1" << QRect(0, 97, 796, 104);
        QTest::newRow("edtInstancia") << "edtInstancia" << QRect(104, 16, 249, 23);
        QTest::newRow("edtPorta") << "edtPorta" << QRect(407, 16, 49, 23);
        QTest::newRow("cbAuth") << "cbAuth" << QRect(104, 43, 249, 23);
        QTest::newRow("edtUsername") << "edtUsername" << QRect(104, 70, 145, 23);
        QTest::newRow("edtPassword") << "edtPassword" << QRect(311, 70, 145, 23);
        // The two buttons gave up some width to the encryption column and its authority file.
        QTest::newRow("btnLogin") << "btnLogin" << QRect(614, 6, 86, 92);
        QTest::newRow("btnPatch") << "btnPatch" << QRect(704, 6, 86, 92);
        QTest::newRow("cbEncrypt") << "cbEncrypt" << QRect(460, 16, 150, 23);
        QTest::newRow("chkTrustCert") << "chkTrustCert" << QRect(460, 40, 150, 32);
        QTest::newRow("btnCaFile") << "btnCaFile" << QRect(460, 72, 125, 23);
        QTest::newRow("btnCaClear") << "btnCaClear" << QRect(587, 72, 23, 23);
        QTest::newRow("pControl") << "pControl" << QRect(0, 201, 796, 376);
        QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 577, 796, 23);
        QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(504, 577, 280, 23);
    }

    void layoutGeometry() {
        QFETCH(QString, name);
        QFETCH(QRect, expected);
        TempFolder folder;
        WindowUnderTest w(folder);
        QCOMPARE(w.get<QWidget>(name)->geometry(), expected);
    }

    void labelsSitBeforeTheirBoxes_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QPoint>("corner");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("box");
        QTest::newRow("Label1") << "Label1" << QPoint(55, 19) << "Servidor:"
                                << "edtInstancia";
        QTest::newRow("Label5") << "Label5" << QPoint(367, 19) << "Porta:"
                                << "edtPorta";
        QTest::newRow("Label2") << "Label2" << QPoint(28, 46) << "Autenticação:"
                                << "cbAuth";
        QTest::newRow("Label3") << "Label3" << QPoint(58, 75) << "Usuário:"
                                << "edtUsername";
        QTest::newRow("Label4") << "Label4" << QPoint(271, 73) << "Senha:"
                                << "edtPassword";
        QTest::newRow("Label6") << "Label6" << QPoint(305, 16) << "Quillmark 3.1"
                                << "";
    }

    // At the given corner, or further left when the font would make the text run into the box.
    void labelsSitBeforeTheirBoxes() {
        QFETCH(QString, name);
        QFETCH(QPoint, corner);
        QFETCH(QString, text);
        QFETCH(QString, box);
        TempFolder folder;
        WindowUnderTest w(folder);
        auto* label = w.get<QLabel>(name);
        QCOMPARE(label->text(), text);
        QCOMPARE(label->y(), corner.y());
        QVERIFY(label->x() <= corner.x());
        QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(text));
        if (box.isEmpty()) {
            QCOMPARE(label->pos(), corner);
        } else {
            QVERIFY(label->geometry().right() < w.get<QWidget>(box)->x());
            const bool fits = corner.x() + label->width() + 4 <= w.get<QWidget>(box)->x();
            QCOMPARE(label->x() == corner.x(), fits);
        }
    }

    void startState() {
        TempFolder folder;
        WindowUnderTest w(folder);
        MainWindow& win = *w.window;
        QCOMPARE(win.windowTitle(), QString("Quillmark 3.1"));
        // Opens at the size it was drawn for, its least; it may grow (see window_size_test).
        QCOMPARE(win.size(), QSize(796, 600));
        QCOMPARE(win.minimumSize(), QSize(796, 600));
        QVERIFY(win.maximumSize().width() > 796 && win.maximumSize().height() > 600);
        QVERIFY(win.windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(win.windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(win.windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(!win.windowIcon().isNull());

        QCOMPARE(w.get<QLabel>("lblPatchVersion")->text(), QString("Patch 012022"));
        for (const char* name : {"edtInstancia", "edtPorta", "edtUsername", "edtPassword"}) {
            QVERIFY2(w.get<QLineEdit>(name)->text().isEmpty(), name);
            QVERIFY2(w.get<QLineEdit>(name)->isEnabled(), name);
        }
        QCOMPARE(w.get<QLineEdit>("edtPassword")->echoMode(), QLineEdit::Password);
        QCOMPARE(w.get<QLineEdit>("edtInstancia")->toolTip(),
                 QString("Informe o servidor/instância,porta"));

        auto* cbAuth = w.get<QComboBox>("cbAuth");
        QVERIFY(cbAuth->isEditable());
        QCOMPARE(cbAuth->currentText(), QString("Selecione"));
        QCOMPARE(cbAuth->count(), 2);
        QCOMPARE(cbAuth->itemText(0), QString("SQL Server Autentication"));
        QCOMPARE(cbAuth->itemText(1), QString("Windows Autentication"));
        QCOMPARE(cbAuth->toolTip(), QString("Selecione o método de autenticação no SQL Server"));
        QCOMPARE(win.inputs().authIndex, -1);

        auto* login = w.get<QPushButton>("btnLogin");
        QCOMPARE(login->text(), QString("Login"));
        QCOMPARE(login->property("tag").toInt(), 0);
        QCOMPARE(win.loginFlag(), 0);
        QVERIFY(login->isEnabled());
        QCOMPARE(w.get<QPushButton>("btnPatch")->text(), QString("Iniciar Patch"));
        QVERIFY(!w.get<QPushButton>("btnPatch")->isEnabled());

        auto* pages = w.get<QTabWidget>("pControl");
        QCOMPARE(pages->currentWidget()->objectName(), QString("TabSheet1"));
        QCOMPARE(pages->tabText(0), QString("Arquivos Patch"));
        QCOMPARE(pages->tabText(1), QString("Logs"));
        QCOMPARE(w.get<QTreeView>("tv")->width(), 221);

        auto* memo1 = w.get<QPlainTextEdit>("Memo1");
        QCOMPARE(memo1->toPlainText(), QString("Memo1"));
        QCOMPARE(memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QVERIFY(!memo1->isReadOnly());

        auto* bar = w.get<QProgressBar>("ProgressBar1");
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
    }

    void statusPanels_data() {
        QTest::addColumn<int>("panel");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("alignment");
        // Panel 1 has room for the login's counts; the others keep what their texts need.
        QTest::newRow("0") << 0 << 130 << int(Qt::AlignLeft);
        QTest::newRow("1") << 1 << 250 << int(Qt::AlignHCenter);
        QTest::newRow("2") << 2 << 120 << int(Qt::AlignHCenter);
        QTest::newRow("3") << 3 << 200 << int(Qt::AlignLeft);
    }

    void statusPanels() {
        QFETCH(int, panel);
        QFETCH(int, width);
        QFETCH(int, alignment);
        TempFolder folder;
        WindowUnderTest w(folder);
        auto* label = w.get<QLabel>(QStringLiteral("StatusPanel%1").arg(panel));
        QVERIFY(w.get<QStatusBar>("StatusBar1")->isAncestorOf(label));
        QVERIFY(label->text().isEmpty());
        QCOMPARE(label->width(), width);
        QCOMPARE(int(label->alignment() & Qt::AlignHorizontal_Mask), alignment);
        w.window->setStatusText(panel, "ErrorCount: 3");
        // Shown when the window next catches up, not at once.
        QTRY_COMPARE(label->text(), QString("ErrorCount: 3"));
    }

    void tabOrder() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        w.window->setPatchEnabled(true);
        w.window->show();
        QVERIFY(QTest::qWaitForWindowActive(w.window.get()));
        w.get<QLineEdit>("edtInstancia")->setFocus();
        QStringList order{QApplication::focusWidget()->objectName()};
        for (int i = 0; i < 9; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order.append(QApplication::focusWidget()->objectName());
        }
        // The editable box's own line edit has the focus while the box is reached.
        order.replaceInStrings(QRegularExpression("^$"), "cbAuth");
        // The authority file's clear button takes the focus only while there is one to clear.
        QCOMPARE(order,
                 (QStringList{"edtInstancia", "edtPorta", "cbAuth", "edtUsername", "edtPassword",
                              "cbEncrypt", "chkTrustCert", "btnCaFile", "btnLogin", "btnPatch"}));
    }

    void firstShowFillsTheWindow() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        w.window->showCentred();
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        QVERIFY(ErrorDialog::takeShown().isEmpty());

        QCOMPARE(w.get<QPlainTextEdit>("Memo1")->toPlainText(), QString());
        QCOMPARE(w.get<QLabel>("lblPatchVersion")->text(), QString("Patch 202405"));
        QCOMPARE(w.window->form().PatchVersion, 202405);
        QCOMPARE(w.window->form().AppDir, folder.path());

        auto* tree = w.get<QTreeView>("tv");
        QCOMPARE(tree->model()->rowCount(), 2);
        const QModelIndex fixes = findNode(tree, "02_fixes");
        QVERIFY(tree->isExpanded(fixes));
        QCOMPARE(tree->model()->rowCount(fixes), 2);
        // Present and missing nodes carry different state pictures.
        const QModelIndex shipped = findNode(tree, "fix_names.sql");
        const QModelIndex missing = findNode(tree, "not_shipped.sql");
        const auto picture = [&](const QModelIndex& i) {
            return tree->model()->data(i, Qt::DecorationRole).value<QIcon>().pixmap(16).toImage();
        };
        QVERIFY(picture(shipped) != picture(missing));
        QCOMPARE(picture(shipped), picture(findNode(tree, "01_base")));
        QCOMPARE(tree->model()->data(missing, Qt::ToolTipRole).toString(),
                 QString("not_shipped.sql"));
        QVERIFY(!(tree->model()->flags(shipped) & Qt::ItemIsEditable));
        QCOMPARE(tree->indentation(), 19);
        saveScreenshot(*w.window, "01-started");
    }

    // The release version file is missing: the catalogue is listed, the header keeps its text.
    void firstShowFailureIsReportedAndTheWindowOpens() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        QFile::remove(folder.path("patch.ver"));
        WindowUnderTest w(folder);
        ErrorDialog::setNextAnswer(ErrorDialog::Continue);
        QVERIFY(w.showExposed());
        const QStringList shown = ErrorDialog::takeShown();
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("File not found.\n\nPress OK"), qPrintable(shown[0]));
        QCOMPARE(w.get<QLabel>("lblPatchVersion")->text(), QString("Patch 012022"));
        QCOMPARE(w.get<QTreeView>("tv")->model()->rowCount(), 2);
        QCOMPARE(w.window->form().PatchVersion, 0);
        QCOMPARE(w.aborts, 0);
    }

    void authenticationSwitch() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        qputenv("COMPUTERNAME", "PC01");
        qputenv("USERNAME", "op1");
        auto* cbAuth = w.get<QComboBox>("cbAuth");
        auto* user = w.get<QLineEdit>("edtUsername");
        auto* password = w.get<QLineEdit>("edtPassword");
        QTest::keyClicks(user, "sa");
        QTest::keyClicks(password, "secret");
        QVERIFY(password->displayText() != password->text());
        QVERIFY(!password->displayText().contains("secret"));

        cbAuth->setCurrentIndex(1);
        QCOMPARE(user->text(), QString("PC01\\op1"));
        QVERIFY(password->text().isEmpty());
        QVERIFY(!user->isEnabled());
        QVERIFY(!password->isEnabled());
        QCOMPARE(w.window->inputs().authIndex, 1);
        w.window->show();
        saveScreenshot(*w.window, "02-windows-authentication");

        cbAuth->setCurrentIndex(0);
        QVERIFY(user->text().isEmpty());
        QVERIFY(user->isEnabled());
        QVERIFY(password->isEnabled());
        QCOMPARE(w.window->inputs().authIndex, 0);

        // Typed text that names no item selects nothing: only the password is emptied.
        QTest::keyClicks(user, "bob");
        QTest::keyClicks(password, "pw");
        cbAuth->setEditText("Kerberos");
        QCOMPARE(w.window->inputs().authIndex, -1);
        QCOMPARE(user->text(), QString("bob"));
        QVERIFY(password->text().isEmpty());
        QVERIFY(user->isEnabled());
        qunsetenv("COMPUTERNAME");
        qunsetenv("USERNAME");
    }

    void treeClickShowsTheScriptAndReplacesEdits() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* tree = w.get<QTreeView>("tv");
        auto* viewer = w.get<ScriptEditor>("Memo2");

        clickNode(tree, "create_tables.sql");
        QCOMPARE(w.window->form().tv.selected(), std::optional<int>(1));
        QCOMPARE(viewer->textLines(),
                 (QStringList{"CREATE TABLE t1 (id int)", "GO", "PRINT 'ok'"}));
        QVERIFY(!viewer->lineModified(0));
        saveScreenshot(*w.window, "03-script-viewer");

        // The operator edits line 2; its change bar shows, the file stays as it was.
        viewer->setCursorPosition(1, 2);
        QTest::keyClicks(viewer, "XX");
        QVERIFY(viewer->lineModified(1));
        QVERIFY(!viewer->lineModified(0));
        QCOMPARE(viewer->textLines()[1], QString("GOXX"));
        saveScreenshot(*w.window, "04-script-edited");

        clickNode(tree, "views.sql");
        QCOMPARE(viewer->textLines(), QStringList{"CREATE VIEW v1 AS SELECT 1 AS one"});
        QVERIFY(!viewer->lineModified(0));
        QCOMPARE(folder.read("01_base/create_tables.sql"),
                 QByteArray("CREATE TABLE t1 (id int)\r\nGO\r\nPRINT 'ok'\r\n"));
    }

    void scriptViewerSetUp() {
        TempFolder folder;
        WindowUnderTest w(folder);
        auto* viewer = w.get<ScriptEditor>("Memo2");
        QVERIFY(viewer->isUtf8());
        QVERIFY(!viewer->isReadOnly());
        // The SQL highlighter is there but not in use.
        QVERIFY(viewer->lexer() == nullptr);
        QVERIFY(viewer->findChild<QsciLexerSQL*>("SynSQLSyn1") != nullptr);
        QCOMPARE(viewer->marginWidth(ScriptEditor::BookmarkColumn), 24);
        QVERIFY(viewer->marginWidth(ScriptEditor::NumberColumn) >= 17);
        QVERIFY(viewer->marginLineNumbers(ScriptEditor::NumberColumn));
        QCOMPARE(viewer->marginWidth(ScriptEditor::ChangeColumn), 4);
        QCOMPARE(viewer->marginWidth(ScriptEditor::SeparatorDarkColumn) +
                     viewer->marginWidth(ScriptEditor::SeparatorLightColumn),
                 2);
        QVERIFY(viewer->marginWidth(ScriptEditor::FoldColumn) > 0);
        const QFontMetrics metrics(viewer->font());
        QCOMPARE(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'));

        // Line numbers widen for three digits and never drop below two.
        const int twoDigits = viewer->marginWidth(ScriptEditor::NumberColumn);
        QStringList many;
        for (int i = 0; i < 150; ++i) {
            many.append(QString::number(i));
        }
        viewer->loadLines(many);
        QVERIFY(viewer->marginWidth(ScriptEditor::NumberColumn) > twoDigits);
        viewer->loadLines({"one"});
        QCOMPARE(viewer->marginWidth(ScriptEditor::NumberColumn), twoDigits);
    }

    void bookmarksToggleAndJump() {
        TempFolder folder;
        WindowUnderTest w(folder);
        auto* viewer = w.get<ScriptEditor>("Memo2");
        viewer->loadLines({"a", "b", "c", "d"});
        viewer->setCursorPosition(2, 0);
        QTest::keyClick(viewer, Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(viewer->bookmarkLine(3), 2);
        viewer->setCursorPosition(0, 0);
        QTest::keyClick(viewer, Qt::Key_3, Qt::ControlModifier);
        int line = -1;
        int index = -1;
        viewer->getCursorPosition(&line, &index);
        QCOMPARE(line, 2);
        QTest::keyClick(viewer, Qt::Key_3, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(viewer->bookmarkLine(3), -1);
        QCOMPARE(viewer->textLines(), (QStringList{"a", "b", "c", "d"}));
    }

    void logMemoLines() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        w.window->showLogPage();
        auto* memo = w.get<QPlainTextEdit>("Memo1");
        for (int i = 0; i < 2000; ++i) {
            w.window->form().log.AddLog(QStringLiteral("line %1").arg(i));
        }
        w.window->catchUp();
        QCOMPARE(memo->document()->blockCount(), 2000);
        QVERIFY(memo->document()->lastBlock().text().endsWith("line 1999"));
        // The newest line is in view.
        QCOMPARE(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
        QVERIFY(memo->verticalScrollBar()->maximum() > 0);

        // Lines read back include what the operator typed.
        memo->moveCursor(QTextCursor::End);
        QTest::keyClick(memo, Qt::Key_Return);
        QTest::keyClicks(memo, "typed by hand");
        const QStringList lines = w.window->form().log.lines().lines();
        QCOMPARE(lines.size(), 2001);
        QCOMPARE(lines.last(), QString("typed by hand"));
        w.window->form().log.ClearLog();
        QVERIFY(w.window->form().log.lines().lines().isEmpty());
        QVERIFY(memo->toPlainText().isEmpty());
    }

    void progressBarCoversPanelThree() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        auto* bar = w.get<QProgressBar>("ProgressBar1");
        auto* panel3 = w.get<QLabel>("StatusPanel3");
        const QPoint middle = panel3->mapTo(w.window.get(), panel3->rect().center());
        QCOMPARE(w.window->childAt(middle), static_cast<QWidget*>(bar));
        for (int i = 0; i < 3; ++i) {
            auto* panel = w.get<QLabel>(QStringLiteral("StatusPanel%1").arg(i));
            const QRect inWindow(panel->mapTo(w.window.get(), QPoint(0, 0)), panel->size());
            QVERIFY(!inWindow.intersects(bar->geometry()));
        }
        w.window->setProgress(7, 3, 1);
        QCOMPARE(bar->maximum(), 7);
        QTRY_COMPARE(bar->value(), 3);
        w.window->setProgressPosition(7);
        QTRY_COMPARE(bar->value(), 7);
        // An empty catalogue gives a maximum of 0: the bar stays empty, not busy.
        w.window->setProgress(0, 0, 1);
        QVERIFY(bar->maximum() > bar->minimum());
        QTRY_COMPARE(bar->value(), 0);
    }

    void windowOperationsBindToControls() {
        TempFolder folder;
        WindowUnderTest w(folder);
        MainWindow& win = *w.window;
        win.setLoginButton("Logout", 1);
        QCOMPARE(w.get<QPushButton>("btnLogin")->text(), QString("Logout"));
        QCOMPARE(win.loginFlag(), 1);
        win.setPatchEnabled(true);
        QVERIFY(w.get<QPushButton>("btnPatch")->isEnabled());
        win.setLoginCursorBusy(true);
        QCOMPARE(w.get<QPushButton>("btnLogin")->cursor().shape(), Qt::WaitCursor);
        win.setLoginCursorBusy(false);
        QCOMPARE(w.get<QPushButton>("btnLogin")->cursor().shape(), Qt::ArrowCursor);
        win.showLogPage();
        QCOMPARE(w.get<QTabWidget>("pControl")->currentIndex(), 1);
        win.setHeaderText("Patch 7");
        QCOMPARE(w.get<QLabel>("lblPatchVersion")->text(), QString("Patch 7"));
        QTest::keyClicks(w.get<QLineEdit>("edtInstancia"), "srv\\inst");
        QTest::keyClicks(w.get<QLineEdit>("edtPorta"), "1433");
        QCOMPARE(win.inputs().server, QString("srv\\inst"));
        QCOMPARE(win.inputs().port, QString("1433"));
        MessageDialog::setNextAnswer(mbYes);
        QCOMPARE(
            win.messageDialog(QString("Atenção"), "t", MsgKind::Confirmation, mbYes | mbCancel),
            mbYes);
    }

    void headerImageClosesTheWindow() {
        TempFolder folder;
        writeDemoProgramFolder(folder);
        WindowUnderTest w(folder);
        QVERIFY(w.showExposed());
        QVERIFY(w.window->form().tv.count() > 0);
        QTest::mouseClick(w.get<QLabel>("lblPatchVersion"), Qt::LeftButton);
        QVERIFY(w.window->isVisible());
        QTest::mouseClick(w.get<QLabel>("Image1"), Qt::LeftButton);
        QVERIFY(!w.window->isVisible());
        QCOMPARE(w.window->form().tv.count(), 0);
        QCOMPARE(w.get<QTreeView>("tv")->model()->rowCount(), 0);
        QCOMPARE(w.aborts, 0);
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
