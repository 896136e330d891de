#include "shell/searchwnd.h"

#include "conversation/palaverdocclient.h"
#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "conversation/saywnd.h"
#include "framework/cmdupdates.h"
#include "framework/mdichild.h"
#include "res/resource.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/mainframe.h"
#include "tests/support/modal.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTreeWidget>

#include <map>

using PalaverTest::OnNextModal;
using PalaverTest::PumpUntil;

namespace {

class SearchWndTest : public PalaverTest::CStartedApp
{
protected:
    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }

    QAction *MenuEntry()
    {
        for (QAction *top : m_frame->menuBar()->actions()) {
            if (top->text() != "表示(&V)")
                continue;
            for (QAction *entry : top->menu()->actions()) {
                if (entry->text() == "履歴の検索(&H)...")
                    return entry;
            }
        }
        return nullptr;
    }

    // Types text into the window's field, a character at a time (each replacing the search
    // before), and waits for the answer: the rows' texts.
    QStringList Search(CSearchWnd *wnd, const QString &text, int column = CSearchWnd::LineColumn)
    {
        QSignalSpy shown(wnd, &CSearchWnd::ResultsShown);
        wnd->Field()->clear();
        for (qsizetype i = 1; i <= text.size(); ++i)
            wnd->Field()->setText(text.left(i));
        EXPECT_TRUE(PumpUntil([&] { return !shown.isEmpty(); })) << text.toStdString();
        // The last answer is that of the whole text.
        PumpUntil([&] { return false; }, std::chrono::milliseconds(30));
        QStringList rows;
        for (int i = 0; i < wnd->Results()->topLevelItemCount(); ++i)
            rows.append(wnd->Results()->topLevelItem(i)->text(column));
        return rows;
    }
};

} // namespace

// The entry of the 表示 menu and Ctrl+Shift+F open one window and raise it again; the key is
// no other command's.
TEST_F(SearchWndTest, OpensOnceFromTheMenuAndTheShortcut)
{
    QAction *entry = MenuEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->shortcut(), QKeySequence("Ctrl+Shift+F"));
    std::map<QString, int> owners;
    for (QAction *action : m_frame->findChildren<QAction *>()) {
        for (const QKeySequence &key : action->shortcuts())
            ++owners[key.toString()];
    }
    EXPECT_EQ(owners["Ctrl+Shift+F"], 1);

    m_frame->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_frame));
    QTest::keyClick(m_frame, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    CSearchWnd *wnd = m_frame->SearchWindow();
    ASSERT_NE(wnd, nullptr);
    EXPECT_TRUE(wnd->isVisible());
    EXPECT_EQ(wnd->windowTitle(), "履歴の検索");
    EXPECT_EQ(wnd->parentWidget(), m_frame);
    wnd->close();
    EXPECT_FALSE(wnd->isVisible());
    entry->trigger();
    EXPECT_EQ(m_frame->SearchWindow(), wnd);
    EXPECT_TRUE(wnd->isVisible());
    entry->trigger();
    EXPECT_EQ(m_frame->findChildren<CSearchWnd *>().size(), 1);
}

// What a server window and a client window show is found, newest first, with each window's
// title and the time, the match marked; Ctrl+C copies the chosen rows.
TEST_F(SearchWndTest, FindsWhatBothKindsOfWindowShowed)
{
    CPalaverDocServer *server = qobject_cast<CPalaverDocServer *>(m_app.OpenServer(0));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
    const QString port = QString::number(server->GetListeningPort());
    auto *client = qobject_cast<CPalaverDocClient *>(m_app.OpenClient("127.0.0.1", port));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Text(server).contains(">Accept"); }));
    for (CMDIChildWndEx *child : m_frame->ChildFrames()) {
        if (child->GetActiveDocument() == client)
            m_frame->MdiArea()->setActiveSubWindow(child);
    }
    CCommandUpdates::UpdateAll();
    m_frame->SayWnd()->Edit()->setPlainText("今日は東京都庁で会議です");
    QTest::mouseClick(m_frame->SayWnd()->Button(), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil(
        [&] { return Text(client).endsWith("会議です") && Text(server).endsWith("会議です"); }));
    m_app.SearchIndex()->Flush();

    m_frame->ShowSearchWindow();
    CSearchWnd *wnd = m_frame->SearchWindow();
    ASSERT_NE(wnd, nullptr);
    EXPECT_TRUE(wnd->Field()->hasFocus() || !wnd->isActiveWindow());
    const QStringList lines = Search(wnd, "東京都");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines,
              (QStringList{"今日は東京都庁で会議です", "127.0.0.1      >今日は東京都庁で会議です"}))
        << lines.join('|').toStdString();
    QTreeWidget *results = wnd->Results();
    EXPECT_EQ(results->topLevelItem(0)->text(CSearchWnd::TitleColumn), "127.0.0.1:" + port);
    EXPECT_EQ(results->topLevelItem(1)->text(CSearchWnd::TitleColumn), "server:0");
    const QString shown = results->topLevelItem(0)->text(CSearchWnd::ShownColumn);
    const QDateTime when = QDateTime::fromString(shown, "yyyy-MM-dd HH:mm:ss");
    ASSERT_TRUE(when.isValid()) << shown.toStdString();
    EXPECT_LE(std::abs(when.secsTo(QDateTime::currentDateTime())), 60);
    EXPECT_EQ(
        results->topLevelItem(1)->data(CSearchWnd::LineColumn, CSearchWnd::kMatchRole).toList(),
        QVariantList{QPoint(19, 3)});
    EXPECT_EQ(CSearchWnd::Matches("Abc abc ABC", "bC"),
              (QVariantList{QPoint(1, 2), QPoint(5, 2), QPoint(9, 2)}));

    // One or two characters, and none.
    EXPECT_EQ(Search(wnd, "会議").size(), 2);
    EXPECT_EQ(Search(wnd, "Accept", CSearchWnd::TitleColumn), QStringList{"server:0"});
    EXPECT_TRUE(Search(wnd, "存在しない言葉").isEmpty());
    EXPECT_EQ(wnd->Status()->text(), "見つかりません。");

    Search(wnd, "庁");
    results->setFocus();
    results->selectAll();
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(results, Qt::Key_C, Qt::ControlModifier);
    const QStringList copied = QGuiApplication::clipboard()->text().split('\n');
    ASSERT_EQ(copied.size(), 2);
    EXPECT_EQ(copied[0], shown + "\t127.0.0.1:" + port + "\t今日は東京都庁で会議です");
    EXPECT_TRUE(copied[1].endsWith("\tserver:0\t127.0.0.1      >今日は東京都庁で会議です"));
}

// 「履歴の消去」 asks first; the safe answer is the default and keeps everything.
TEST_F(SearchWndTest, ClearingAsksFirst)
{
    m_app.SearchIndex()->Add("server:1", {"消える行"});
    m_app.SearchIndex()->Flush();
    m_frame->ShowSearchWindow();
    CSearchWnd *wnd = m_frame->SearchWindow();
    ASSERT_EQ(Search(wnd, "消える行").size(), 1);

    QString asked;
    QString defaultAnswer;
    OnNextModal<QMessageBox>([&](QMessageBox *box) {
        asked = box->text();
        defaultAnswer = box->defaultButton()->text();
        QTest::keyClick(box, Qt::Key_Return);
    });
    QTest::mouseClick(wnd->ClearButton(), Qt::LeftButton);
    EXPECT_TRUE(asked.contains("消去しますか")) << asked.toStdString();
    EXPECT_EQ(defaultAnswer, "キャンセル");
    m_app.SearchIndex()->Flush();
    EXPECT_EQ(Search(wnd, "消える行").size(), 1);

    OnNextModal<QMessageBox>([&](QMessageBox *box) {
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == "消去する")
                button->click();
        }
    });
    QTest::mouseClick(wnd->ClearButton(), Qt::LeftButton);
    EXPECT_EQ(wnd->Results()->topLevelItemCount(), 0);
    m_app.SearchIndex()->Flush();
    EXPECT_TRUE(Search(wnd, "消える行").isEmpty());
}

// A history file that is no index of ours is said once in a message box, left as it is, and
// the program works on: windows open, and the search window says why it cannot search.
TEST(SearchWndStart, AForeignFileIsSaidOnceAndLeftAlone)
{
    const QString path = CSearchIndex::DefaultPath();
    ASSERT_TRUE(path.startsWith(qEnvironmentVariable("XDG_DATA_HOME"))) << path.toStdString();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    const QByteArray content = QByteArray("not a database\n").repeated(100);
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    int boxes = 0;
    QString said;
    const auto closeBox = [&](QMessageBox *box) {
        ++boxes;
        said = box->text();
        box->accept();
    };
    OnNextModal<QMessageBox>(closeBox);
    {
        CPalaverApp app;
        ASSERT_TRUE(app.InitInstance());
        EXPECT_EQ(app.SearchIndex(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return boxes == 1; }));
        EXPECT_TRUE(said.contains("データベースではない")) << said.toStdString();
        OnNextModal<QMessageBox>(closeBox, 300);
        auto *server = qobject_cast<CPalaverDocServer *>(app.OpenServer(0));
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(PumpUntil([&] { return server->GetListeningPort() != 0; }));
        app.MainFrame()->ShowSearchWindow();
        CSearchWnd *wnd = app.MainFrame()->SearchWindow();
        EXPECT_FALSE(wnd->Field()->isEnabled());
        EXPECT_EQ(wnd->Status()->text(), said);
        PumpUntil([&] { return false; }, std::chrono::milliseconds(400));
        EXPECT_EQ(boxes, 1);
        app.MainFrame()->close();
    }
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), content);
}
