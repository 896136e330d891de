#include "shell/mainframe.h"

#include "conversation/palaverdocclient.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/cmdupdates.h"
#include "framework/ctxmenu.h"
#include "framework/mdichild.h"
#include "framework/winapp.h"
#include "res/resource.h"
#include "res/settings.h"
#include "shell/aboutdlg.h"
#include "shell/app.h"
#include "shell/cmdline.h"
#include "shell/commands.h"
#include "shell/looks.h"
#include "tests/support/accesskeys.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <functional>
#include <map>
#include <memory>

using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// The menu as the user sees it: "text|id" per entry, "-" for separators,
// ">text" for popups followed by their entries and "<".
QStringList Dump(const QMenu *menu, const CCommandTable *commands)
{
    QStringList out;
    for (QAction *action : menu->actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            out << "-";
        } else if (action->menu()) {
            out << ">" + action->text();
            out += Dump(action->menu(), commands);
            out << "<";
        } else {
            QString entry = action->text() + "|" + QString::number(commands->CommandId(action));
            if (!action->shortcut().isEmpty())
                entry += "|" + action->shortcut().toString();
            if (!action->isEnabled())
                entry += "|grey";
            out << entry;
        }
    }
    return out;
}

class MainFrameTest : public ::testing::Test
{
protected:
    void Start(const QStringList &args = {"palaver"})
    {
        CCommandLineInfo info;
        ASSERT_TRUE(ParseCommandLine(args, info));
        m_app = std::make_unique<CPalaverApp>();
        ASSERT_TRUE(m_app->InitInstance(info));
        m_frame = m_app->MainFrame();
        CCommandUpdates::UpdateAll();
    }

    void Restart()
    {
        m_frame->close();
        m_app.reset();
        Start();
    }

    void TearDown() override
    {
        if (m_frame)
            m_frame->close();
        m_app.reset();
    }

    QMenu *TopMenu(int index) const { return m_frame->menuBar()->actions().at(index)->menu(); }

    std::unique_ptr<CPalaverApp> m_app;
    CMainFrame *m_frame = nullptr;
};

} // namespace

TEST_F(MainFrameTest, StartsEmptyAndReady)
{
    Start();
    EXPECT_TRUE(m_frame->ChildFrames().isEmpty());
    EXPECT_EQ(m_frame->windowTitle(), "Palaver");
    auto labels = m_frame->statusBar()->findChildren<QLabel *>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.front()->text(), "レディ");
    // The say pane docks on the right, 200 pixels wide, and starts disabled.
    EXPECT_EQ(m_frame->dockWidgetArea(m_frame->SayWnd()), Qt::RightDockWidgetArea);
    EXPECT_EQ(m_frame->SayWnd()->windowTitle(), "発言ウィンドウ");
    EXPECT_FALSE(m_frame->SayWnd()->Button()->isEnabled());
    EXPECT_EQ(m_frame->StandardToolBar()->windowTitle(), "標準");
    EXPECT_EQ(CContextMenuManager::GetMenuNames(), (QStringList{"編集", "エクスプローラ"}));
    // Generic New opens nothing.
    m_frame->Commands()->Action(ID_FILE_NEW)->trigger();
    EXPECT_TRUE(m_frame->ChildFrames().isEmpty());
}

TEST_F(MainFrameTest, MenusAsTabled)
{
    Start();
    const CCommandTable *c = m_frame->Commands();
    ASSERT_EQ(m_frame->menuBar()->actions().size(), 3);
    EXPECT_EQ(m_frame->menuBar()->actions()[0]->text(), "ファイル(&F)");
    EXPECT_EQ(Dump(TopMenu(0), c),
              (QStringList{"新規作成(&N)|57600|Ctrl+N", "開く(&O)...|57601|Ctrl+O",
                           "閉じる(&C)|57602|grey", "-", "プリンタの設定(&R)...|57606", "-",
                           "最近使ったファイル|0|grey", "-", "アプリケーションの終了(&X)|57665",
                           "クライアント新規接続(&C)|32773", "再接続(&E)|32776|grey",
                           "サーバー新規起動(&S)|32775"}));
    EXPECT_EQ(m_frame->menuBar()->actions()[1]->text(), "表示(&V)");
    QStringList view = Dump(TopMenu(1), c);
    // The toolbars submenu fills itself when it opens.
    EXPECT_EQ(
        view.mid(0, 6),
        (QStringList{">ツール バーとドッキング ウィンドウ(&T)", "<", "ステータス バー(&S)|59393",
                     ">アプリケーションの外観(&A)", "Windows 2000(&2)|210", "Office XP(&X)|211"}));
    EXPECT_TRUE(view.contains(">Office 2007(&7)"));
    EXPECT_TRUE(view.contains("アクア スタイル(&A)|218"));
    EXPECT_EQ(Dump(TopMenu(2), c), (QStringList{"バージョン情報 Palaver(&A)...|57664"}));

    QMenu *toolbars = TopMenu(1)->actions().front()->menu();
    emit toolbars->aboutToShow();
    QStringList texts;
    for (QAction *a : toolbars->actions())
        texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"標準", "発言ウィンドウ", "-", "カスタマイズ..."}));
}

// Fails on every entry of actions (one menu as shown) with more than one access key, and
// on every two that share one; then on those of each submenu.
void ExpectDistinctAccessKeys(const QList<QAction *> &actions, const std::string &where)
{
    std::map<QChar, QString> taken;
    for (QAction *action : actions) {
        if (action->isSeparator() || !action->isVisible())
            continue;
        if (QMenu *menu = action->menu())
            emit menu->aboutToShow(); // the menus that fill themselves as they open
        const QString keys = TestSupport::AccessKeys(action->text());
        EXPECT_LE(keys.size(), 1) << where << ": " << action->text().toStdString();
        const QString clash = TestSupport::TakeAccessKeys(taken, action->text());
        EXPECT_TRUE(clash.isEmpty())
            << where << ": " << action->text().toStdString() << " and " << clash.toStdString();
        if (QMenu *menu = action->menu())
            ExpectDistinctAccessKeys(menu->actions(), where + " > " + action->text().toStdString());
    }
}

// The menus as shown, with recent files (one with an '&' in its name) and a chat window
// with its context menu: every key opens or chooses one entry.
TEST_F(MainFrameTest, AccessKeysAreDistinctInEveryMenu)
{
    Start();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString conversation;
    for (const char *name : {"R&D.html", "b.html", "c.html", "d.html"}) {
        conversation = dir.filePath(QString::fromUtf8(name));
        QFile file(conversation);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<html><body><p>line</p></body></html>");
        file.close();
        m_app->AddToRecentFileList(conversation);
    }
    ASSERT_TRUE(m_app->OpenDocumentFile(conversation));
    CCommandUpdates::UpdateAll();
    ExpectDistinctAccessKeys(m_frame->menuBar()->actions(), "menu bar");

    auto *view = qobject_cast<CPalaverView *>(m_frame->GetActiveFrame()->GetActiveView());
    ASSERT_TRUE(view);
    std::unique_ptr<QMenu> context(view->CreateContextMenu(nullptr));
    ExpectDistinctAccessKeys(context->actions(), "context menu");
}

// Paste on the toolbar and the menu is enabled exactly when the view's context menu
// enables it: when the clipboard holds something the view takes.
TEST_F(MainFrameTest, PasteIsEnabledAsTheContextMenuHasIt)
{
    Start();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("conversation.html");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<html><body><p>line</p></body></html>");
    file.close();
    ASSERT_TRUE(m_app->OpenDocumentFile(path));
    auto *view = qobject_cast<CPalaverView *>(m_frame->GetActiveFrame()->GetActiveView());
    ASSERT_TRUE(view);
    view->setFocus();

    struct CClipboardCase
    {
        const char *m_name;
        std::function<QMimeData *()> m_data; // null: the clipboard is emptied
        bool m_pastes;
    };
    const CClipboardCase cases[] = {
        {"empty", nullptr, false},
        {"text",
         [] {
             auto *d = new QMimeData;
             d->setText("pasted");
             return d;
         },
         true},
        {"empty text",
         [] {
             auto *d = new QMimeData;
             d->setText("");
             return d;
         },
         false},
        {"picture",
         [] {
             auto *d = new QMimeData;
             QImage image(4, 4, QImage::Format_RGB32);
             image.fill(Qt::red);
             d->setImageData(image);
             return d;
         },
         true},
    };
    for (const CClipboardCase &c : cases) {
        SCOPED_TRACE(c.m_name);
        if (c.m_data)
            QApplication::clipboard()->setMimeData(c.m_data());
        else
            QApplication::clipboard()->clear();
        CCommandUpdates::UpdateAll();
        EXPECT_EQ(m_frame->Commands()->Action(ID_EDIT_PASTE)->isEnabled(), c.m_pastes);
        std::unique_ptr<QMenu> context(view->CreateEditMenu(nullptr));
        bool contextPastes = false;
        for (QAction *action : context->actions()) {
            if (action->data().toInt() == ID_EDIT_PASTE)
                contextPastes = action->isEnabled();
        }
        EXPECT_EQ(contextPastes, c.m_pastes);
    }
}

TEST_F(MainFrameTest, AcceleratorsReachTheirCommands)
{
    Start();
    const CCommandTable *c = m_frame->Commands();
    struct Row
    {
        int id;
        QList<QKeySequence> keys;
    };
    const Row rows[] = {
        {ID_FILE_SAVE, {QKeySequence("Ctrl+S")}},
        {ID_EDIT_UNDO, {QKeySequence("Ctrl+Z"), QKeySequence("Alt+Backspace")}},
        {ID_EDIT_CUT, {QKeySequence("Ctrl+X"), QKeySequence("Shift+Del")}},
        {ID_EDIT_COPY, {QKeySequence("Ctrl+C"), QKeySequence("Ctrl+Ins")}},
        {ID_EDIT_PASTE, {QKeySequence("Ctrl+V"), QKeySequence("Shift+Ins")}},
        {ID_EDIT_REPEAT, {QKeySequence("F3")}},
        {ID_NEXT_PANE, {QKeySequence("F6")}},
        {ID_PREV_PANE, {QKeySequence("Shift+F6")}},
    };
    for (const Row &row : rows)
        EXPECT_EQ(const_cast<CCommandTable *>(c)->Action(row.id)->shortcuts(), row.keys) << row.id;
}

TEST_F(MainFrameTest, ToolbarTipsAndPrompts)
{
    Start();
    QStringList tips;
    for (QAction *a : m_frame->StandardToolBar()->actions()) {
        if (!a->isSeparator() && CCommandTable::CommandId(a) != ID_VIEW_CUSTOMIZE)
            tips << a->toolTip();
    }
    EXPECT_EQ(tips.mid(0, 8), (QStringList{"新規ファイル", "開く", "保存", "切り取り", "コピー",
                                           "貼り付け", "印刷", "バージョン情報"}));
    CCommandTable *c = m_frame->Commands();
    EXPECT_EQ(c->Action(ID_FILE_NEW)->statusTip(), "新規にファイルを作成");
    // A command without a string shows an empty message line.
    EXPECT_EQ(c->Action(ID_FILE_NEW_SERVER)->statusTip().trimmed(), "");
    EXPECT_TRUE(c->Action(ID_FILE_NEW_SERVER)->toolTip().isEmpty() ||
                c->Action(ID_FILE_NEW_SERVER)->toolTip() ==
                    c->Action(ID_FILE_NEW_SERVER)->text().remove('&'));
}

TEST_F(MainFrameTest, LookIsRememberedAndOutOfRangeKept)
{
    Start();
    EXPECT_EQ(m_app->m_nAppLook, ID_LOOK_VS_2005);
    EXPECT_EQ(Settings::ApplicationLook(), ID_LOOK_VS_2005); // written at start
    EXPECT_TRUE(m_frame->Commands()->Action(ID_LOOK_VS_2005)->isChecked());

    m_frame->Commands()->Action(ID_LOOK_OFFICE_2007_SILVER)->trigger();
    CCommandUpdates::UpdateAll();
    EXPECT_TRUE(m_frame->Commands()->Action(ID_LOOK_OFFICE_2007_SILVER)->isChecked());
    EXPECT_FALSE(m_frame->Commands()->Action(ID_LOOK_VS_2005)->isChecked());
    Restart();
    EXPECT_EQ(m_app->m_nAppLook, ID_LOOK_OFFICE_2007_SILVER);

    Settings::SetApplicationLook(999);
    Restart();
    EXPECT_EQ(m_app->m_nAppLook, 999);
    EXPECT_EQ(Settings::ApplicationLook(), 999);
    for (int id = ID_LOOK_WIN_2000; id <= ID_LOOK_OFFICE_2007_AQUA; ++id)
        EXPECT_FALSE(m_frame->Commands()->Action(id)->isChecked()) << id;
}

TEST_F(MainFrameTest, CommandLineOpensWindowsWithoutDialogs)
{
    Start({"palaver", "--server", "0", "--client", "[::1]:1", "--client",
           "localhost:no-such-service"});
    const auto frames = m_frame->ChildFrames();
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0]->windowTitle(), "server:0");
    EXPECT_EQ(frames[1]->windowTitle(), "::1:1");
    EXPECT_EQ(frames[2]->windowTitle(), "localhost:no-such-service");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// --passphrase-file gives the window before it its room's passphrase, read from a private file:
// that window alone says it is encrypted. A file that others may read ends the program before
// any window opens, as a bad option does.
TEST_F(MainFrameTest, CommandLinePassphraseFilesAreRead)
{
    QTemporaryDir folder;
    const QString good = folder.filePath("good");
    const QString readable = folder.filePath("readable");
    for (const QString &path : {good, readable}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("words of the room\nsecond line\n");
    }
    ASSERT_TRUE(QFile::setPermissions(good, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(readable, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ReadGroup | QFile::ReadOther));

    Start({"palaver", "--server", "0", "--client", "[::1]:1", "--passphrase-file", good});
    const auto frames = m_frame->ChildFrames();
    ASSERT_EQ(frames.size(), 2);
    const auto text = [](CMDIChildWndEx *frame) {
        return static_cast<CPalaverDoc *>(frame->GetActiveDocument())->GetView()->toPlainText();
    };
    // Then the refused connection.
    ASSERT_TRUE(PumpUntil([&] { return text(frames[1]).count("\n") >= 2; }));
    EXPECT_TRUE(text(frames[1]).startsWith("\n暗号化されています\n"))
        << text(frames[1]).toStdString();
    EXPECT_FALSE(text(frames[0]).contains("暗号化されています"));
    m_frame->close();
    m_frame = nullptr;
    m_app.reset();

    CCommandLineInfo info;
    ASSERT_TRUE(
        ParseCommandLine({"palaver", "--server", "0", "--passphrase-file", readable}, info));
    CPalaverApp app;
    EXPECT_FALSE(app.InitInstance(info));
    EXPECT_EQ(app.ExitCode(), 2);
    EXPECT_EQ(app.MainFrame(), nullptr);
}

TEST_F(MainFrameTest, WorkspaceSurvivesARestart)
{
    Start();
    m_frame->StandardToolBar()->hide();
    m_frame->SayWnd()->hide();
    Restart();
    EXPECT_FALSE(m_frame->StandardToolBar()->isVisibleTo(m_frame));
    EXPECT_FALSE(m_frame->SayWnd()->isVisibleTo(m_frame));
}

// A conversation saved to a file comes back as a window without a network side,
// and the file joins the recent-file list in place of the greyed placeholder.
TEST_F(MainFrameTest, SavedConversationOpensAgain)
{
    Start({"palaver", "--server", "0"});
    auto *server = qobject_cast<CPalaverDocServer *>(m_frame->GetActiveDocument());
    ASSERT_NE(server, nullptr);
    server->Post("saved line");
    ASSERT_TRUE(PumpUntil([&] { return server->GetView()->toPlainText().contains("saved line"); }));

    QTemporaryDir dir;
    const QString path = dir.filePath("chat.html");
    ASSERT_TRUE(server->DoSave(path));
    EXPECT_EQ(server->GetTitle(), "chat.html");
    EXPECT_EQ(m_app->RecentFiles(), QStringList{path});
    QStringList file = Dump(TopMenu(0), m_frame->Commands());
    EXPECT_FALSE(file.contains("最近使ったファイル|0|grey"));
    EXPECT_TRUE(file.contains("&1 chat.html|0"));

    m_frame->GetActiveFrame()->close();
    ASSERT_TRUE(PumpUntil([&] { return m_frame->ChildFrames().isEmpty(); }));
    auto *opened = qobject_cast<CPalaverDocServer *>(m_app->OpenDocumentFile(path));
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(opened->m_spServer);
    EXPECT_EQ(opened->GetView()->toPlainText(), "\nsaved line");
    EXPECT_EQ(opened->GetTitle(), "chat.html");
    // Opening it again shows the same window.
    EXPECT_EQ(m_app->OpenDocumentFile(path), opened);
    EXPECT_EQ(m_frame->ChildFrames().size(), 1);
}

TEST_F(MainFrameTest, AboutBox)
{
    CAboutDlg dlg;
    QStringList texts;
    for (QLabel *label : dlg.findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("Palaver, Version 1.0"));
    EXPECT_EQ(dlg.windowTitle(), "バージョン情報 Palaver");
    PalaverTest::OnNextModal<CAboutDlg>([](CAboutDlg *d) { QTest::keyClick(d, Qt::Key_Escape); });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// Qt's own buttons and menus speak Japanese as the program does, whatever the
// locale: the save question's buttons and the say field's standard context menu.
TEST_F(MainFrameTest, QtsOwnTextsAreJapanese)
{
    Start();
    QMessageBox box(QMessageBox::Question, AppTitle(), "?",
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "はい(&Y)");
    EXPECT_EQ(box.button(QMessageBox::No)->text(), "いいえ(&N)");
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "キャンセル");

    std::unique_ptr<QMenu> menu(m_frame->SayWnd()->Edit()->createStandardContextMenu());
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text().section('\t', 0, 0);
    }
    ASSERT_GE(texts.size(), 6);
    // Nothing but the access keys in Latin letters: "元に戻す(&U)", not "&Undo".
    static const QRegularExpression english("[A-Za-z]{2,}");
    for (const QString &text : texts)
        EXPECT_FALSE(english.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(texts.contains("すべてを選択") || texts.contains("すべて選択"))
        << texts.join(' ').toStdString();

    // The say pane's float and close buttons, and a text the catalogue lacks.
    const auto *floatButton =
        m_frame->SayWnd()->findChild<QAbstractButton *>("qt_dockwidget_floatbutton");
    const auto *closeButton =
        m_frame->SayWnd()->findChild<QAbstractButton *>("qt_dockwidget_closebutton");
    ASSERT_TRUE(floatButton && closeButton);
    EXPECT_EQ(floatButton->accessibleName(), "フロート");
    EXPECT_EQ(closeButton->accessibleName(), "閉じる");
    EXPECT_EQ(QCoreApplication::translate("QAbstractFileIconProvider", "Folder"), "フォルダ");
}

// The print dialog speaks Japanese: the texts Qt's catalogue lacks have translations of
// our own, and none of them shows in English on the dialog as opened.
TEST_F(MainFrameTest, PrintDialogTextsAreJapanese)
{
    Start();
    const std::pair<const char *, const char *> gaps[] = {
        {"QPrintSettingsOutput", "Pages"},
        {"QPrintSettingsOutput", "Double Sided Printing"},
        {"QPrintSettingsOutput", "Off"},
        {"QPrintSettingsOutput", "Long side binding"},
        {"QPrintSettingsOutput", "Short side binding"},
        {"QPrintPropertiesWidget", "Advanced"},
    };
    QStringList english;
    for (const auto &[context, text] : gaps) {
        const QString translated = QCoreApplication::translate(context, text);
        EXPECT_NE(translated.toStdString(), text) << context;
        EXPECT_FALSE(translated.isEmpty()) << text;
        english << QString::fromLatin1(text);
    }

    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    QPrintDialog dialog(&printer, m_frame);
    dialog.show();
    QStringList shown;
    for (const QAbstractButton *button : dialog.findChildren<QAbstractButton *>())
        shown << button->text().remove('&');
    for (const QGroupBox *group : dialog.findChildren<QGroupBox *>())
        shown << group->title().remove('&');
    for (const QTabWidget *tabs : dialog.findChildren<QTabWidget *>()) {
        for (int i = 0; i < tabs->count(); ++i)
            shown << tabs->tabText(i).remove('&');
    }
    dialog.close();
    EXPECT_TRUE(shown.contains("両面印刷")) << shown.join('|').toStdString();
    for (const QString &text : english)
        EXPECT_FALSE(shown.contains(text)) << text.toStdString();
}

// The frame's title is the application title and the active window's, once; no
// window gets Qt's " — Palaver" suffix, which the window systems append to every
// title that does not end with the display name once the program names one.
TEST_F(MainFrameTest, TitlesAreTheirOwn)
{
    Start({"palaver", "--server", "0", "--server", "0"});
    const auto frames = m_frame->ChildFrames();
    ASSERT_EQ(frames.size(), 2);
    const QString port = frames[1]->GetActiveDocument()->GetTitle();
    EXPECT_EQ(m_frame->windowTitle(), "Palaver - " + port);
    m_frame->MdiArea()->setActiveSubWindow(frames[0]);
    EXPECT_EQ(m_frame->windowTitle(), "Palaver - " + frames[0]->GetActiveDocument()->GetTitle());

    // No display name of its own: it is the application name, whatever that is.
    const QString name = QCoreApplication::applicationName();
    EXPECT_EQ(name, "Palaver");
    QCoreApplication::setApplicationName("probe");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "probe");
    QCoreApplication::setApplicationName(name);
    EXPECT_EQ(AppTitle(), "Palaver");
}

// Cut and Copy, on the toolbar and the menu, follow the selection of what they act
// on, as the view's context menu does; Cut also needs a writable field.
TEST_F(MainFrameTest, CutAndCopyFollowTheSelection)
{
    Start({"palaver", "--server", "0"});
    auto *view = qobject_cast<CPalaverView *>(m_frame->GetActiveFrame()->GetActiveView());
    ASSERT_TRUE(view);
    view->ReplaceSel("some text");
    QAction *cut = m_frame->Commands()->Action(ID_EDIT_CUT);
    QAction *copy = m_frame->Commands()->Action(ID_EDIT_COPY);
    const auto select = [view](int from, int to) {
        QTextCursor cursor = view->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(to, QTextCursor::KeepAnchor);
        view->setTextCursor(cursor);
        CCommandUpdates::UpdateAll();
    };
    struct Row
    {
        int from, to;
        bool readOnly, cut, copy;
    };
    for (const Row &row : {Row{0, 0, false, false, false}, Row{0, 4, false, true, true},
                           Row{0, 4, true, false, true}, Row{2, 2, true, false, false}}) {
        view->setReadOnly(row.readOnly);
        select(row.from, row.to);
        EXPECT_EQ(cut->isEnabled(), row.cut) << row.from << "-" << row.to << " " << row.readOnly;
        EXPECT_EQ(copy->isEnabled(), row.copy) << row.from << "-" << row.to << " " << row.readOnly;
    }
    view->setReadOnly(false);
    // The toolbar's buttons are the same actions.
    EXPECT_TRUE(m_frame->StandardToolBar()->actions().contains(cut));
    EXPECT_TRUE(m_frame->StandardToolBar()->actions().contains(copy));
}

// Only the current tab has a close button, which closes that window; every tab
// has a colour of its own laid over it.
TEST_F(MainFrameTest, CloseButtonOnTheCurrentTabAndTabColours)
{
    Start({"palaver", "--server", "0", "--server", "0", "--server", "0"});
    m_frame->resize(900, 600);
    QTabBar *tabs = m_frame->TabBar();
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->count(), 3);
    const auto buttons = [tabs] {
        QList<int> with;
        for (int i = 0; i < tabs->count(); ++i) {
            for (auto side : {QTabBar::LeftSide, QTabBar::RightSide}) {
                if (QWidget *b = tabs->tabButton(i, side); b && b->isVisibleTo(tabs))
                    with.append(i);
            }
        }
        return with;
    };
    EXPECT_EQ(buttons(), QList<int>{tabs->currentIndex()});
    tabs->setCurrentIndex(0);
    EXPECT_EQ(buttons(), QList<int>{0});

    // The colours: each tab its own, and the painted tab shows it.
    for (int i = 0; i < 3; ++i) {
        const QColor a = AutoTabColour(m_app->m_nAppLook, i, false);
        const QColor b = AutoTabColour(m_app->m_nAppLook, i + 1, false);
        EXPECT_GT(std::abs(a.hslHue() - b.hslHue()), 30) << i;
        EXPECT_GT(AutoTabColour(m_app->m_nAppLook, i, true).lightness(), a.lightness());
    }
    const auto painted = [tabs](int index) {
        const QImage image = tabs->grab().toImage();
        const QRect r = tabs->tabRect(index);
        return QColor(image.pixel(r.left() + 4, r.bottom() - 3));
    };
    const QColor tinted1 = painted(1), tinted2 = painted(2);
    EXPECT_NE(tinted1, tinted2);
    m_frame->SetTabColours({});
    const QColor plain1 = painted(1);
    EXPECT_NE(plain1, tinted1);
    // Multiplied: never lighter than the tab drawn without it.
    EXPECT_LE(tinted1.red(), plain1.red());
    EXPECT_LE(tinted1.green(), plain1.green());
    EXPECT_LE(tinted1.blue(), plain1.blue());

    // The button closes its own tab's window, and the next current tab gets one.
    QWidget *close = tabs->tabButton(0, QTabBar::RightSide) ? tabs->tabButton(0, QTabBar::RightSide)
                                                            : tabs->tabButton(0, QTabBar::LeftSide);
    ASSERT_TRUE(close);
    auto *first = m_frame->ChildFrames().front();
    QPointer<QWidget> guard(first);
    QTest::mouseClick(close, Qt::LeftButton);
    ASSERT_TRUE(
        PumpUntil([&] { return guard.isNull() || !m_frame->ChildFrames().contains(first); }));
    ASSERT_EQ(tabs->count(), 2);
    PumpFor(20ms);
    EXPECT_EQ(buttons(), QList<int>{tabs->currentIndex()});
}

// A screen reader finds the conversations by their windows' names and the field that is
// said from by its purpose.
TEST_F(MainFrameTest, AccessibleNames)
{
    Start({"palaver", "--server", "0"});
    const auto frames = m_frame->ChildFrames();
    ASSERT_EQ(frames.size(), 1);
    auto *view = frames[0]->findChild<CPalaverView *>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->accessibleName(), "会話 server:0");
    auto *say = m_frame->SayWnd()->findChild<QPlainTextEdit *>(QStringLiteral("SayEdit2"));
    ASSERT_NE(say, nullptr);
    EXPECT_EQ(say->accessibleName(), "発言する内容");
}
