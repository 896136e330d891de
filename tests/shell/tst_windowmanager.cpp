#include "shell/windowmanager.h"

#include "framework/document.h"
#include "framework/mdichild.h"
#include "framework/mdiframe.h"
#include "tests/support/modal.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QListWidget>
#include <QMdiArea>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>

using PalaverTest::OnNextModal;

namespace {

class WindowManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_frame.resize(800, 600);
        m_frame.show();
        for (const char *title : {"server:10000", "localhost:10000", "[::1]:10001"})
            m_windows.append(Open(QString::fromUtf8(title)));
    }

    void TearDown() override
    {
        for (const QPointer<CMDIChildWndEx> &window : m_windows) {
            if (window && window->GetActiveDocument())
                window->GetActiveDocument()->SetModifiedFlag(false);
        }
    }

    CMDIChildWndEx *Open(const QString &title)
    {
        auto *document = new CDocument;
        document->SetTitle(title);
        auto *window = new CMDIChildWndEx;
        window->Attach(document, new QTextEdit);
        m_frame.AddChildFrame(window, true);
        return window;
    }

    QStringList Rows(const CWindowManagerDlg &dlg) const
    {
        QStringList rows;
        for (int row = 0; row < dlg.List()->count(); ++row)
            rows.append(dlg.List()->item(row)->text());
        return rows;
    }

    QList<CMDIChildWndEx *> Windows(std::initializer_list<int> indexes) const
    {
        QList<CMDIChildWndEx *> windows;
        for (int i : indexes)
            windows.append(m_windows[i]);
        return windows;
    }

    CWindowManagerDlg *Make(std::function<bool(CMDIChildWndEx *)> save = {})
    {
        m_dlg = std::make_unique<CWindowManagerDlg>(&m_frame, std::move(save), &m_frame);
        return m_dlg.get();
    }

    // The dialog goes before the frame, which takes the windows with it.
    CMDIFrameWndEx m_frame;
    QList<QPointer<CMDIChildWndEx>> m_windows;
    std::unique_ptr<CWindowManagerDlg> m_dlg;
};

TEST_F(WindowManagerTest, ListsTheOpenWindowsWithTheActiveOneSelected)
{
    m_frame.MdiArea()->setActiveSubWindow(m_windows[1]);
    CWindowManagerDlg *dlg = Make();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("ウィンドウ"));
    EXPECT_EQ(Rows(*dlg), (QStringList{"server:10000", "localhost:10000", "[::1]:10001"}));
    EXPECT_EQ(dlg->SelectedWindows(), Windows({1}));
    EXPECT_EQ(dlg->List()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_FALSE(dlg->windowFlags() & Qt::WindowContextHelpButtonHint);
}

TEST_F(WindowManagerTest, ActivateNeedsExactlyOneWindowAndClosesTheDialog)
{
    m_frame.MdiArea()->setActiveSubWindow(m_windows[2]);
    CWindowManagerDlg *dlg = Make();

    dlg->SelectWindows(Windows({0, 1}));
    EXPECT_FALSE(dlg->ActivateButton()->isEnabled());
    EXPECT_TRUE(dlg->SaveButton()->isEnabled());
    EXPECT_TRUE(dlg->CloseButton()->isEnabled());
    dlg->SelectWindows({});
    EXPECT_FALSE(dlg->SaveButton()->isEnabled());
    EXPECT_FALSE(dlg->CloseButton()->isEnabled());

    dlg->SelectWindows(Windows({0}));
    ASSERT_TRUE(dlg->ActivateButton()->isEnabled());
    dlg->ActivateButton()->click();
    EXPECT_EQ(m_frame.GetActiveFrame(), m_windows[0]);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(WindowManagerTest, SaveCallsTheCallbackForTheSelectedWindowsAndShowsNewTitles)
{
    QList<CMDIChildWndEx *> saved;
    CWindowManagerDlg *dlg = Make([&saved](CMDIChildWndEx *window) {
        saved.append(window);
        window->GetActiveDocument()->SetTitle(window->GetActiveDocument()->GetTitle() + ".html");
        return true;
    });
    dlg->SelectWindows(Windows({0, 2}));
    dlg->SaveButton()->click();
    EXPECT_EQ(saved, Windows({0, 2}));
    EXPECT_EQ(Rows(*dlg),
              (QStringList{"server:10000.html", "localhost:10000", "[::1]:10001.html"}));
    EXPECT_EQ(dlg->SelectedWindows(), Windows({0, 2}));
    EXPECT_EQ(m_frame.ChildFrames().size(), 3);
}

TEST_F(WindowManagerTest, SaveStopsAtTheFirstWindowThatWasNotSaved)
{
    QList<CMDIChildWndEx *> saved;
    CWindowManagerDlg *dlg = Make([&saved](CMDIChildWndEx *window) {
        saved.append(window);
        return false;
    });
    dlg->SelectWindows(Windows({0, 1, 2}));
    dlg->SaveButton()->click();
    EXPECT_EQ(saved, Windows({0}));
}

TEST_F(WindowManagerTest, CloseClosesTheSelectedWindowsAndRefreshesTheList)
{
    CWindowManagerDlg *dlg = Make();
    dlg->SelectWindows(Windows({0, 2}));
    dlg->CloseButton()->click();
    EXPECT_EQ(Rows(*dlg), QStringList{"localhost:10000"});
    EXPECT_EQ(m_frame.ChildFrames(), Windows({1}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(m_windows[0]);
    EXPECT_FALSE(m_windows[2]);
    EXPECT_TRUE(m_windows[1]);

    dlg->SelectWindows(Windows({1}));
    dlg->CloseButton()->click();
    EXPECT_EQ(dlg->List()->count(), 0);
    EXPECT_FALSE(dlg->CascadeButton()->isEnabled());
    EXPECT_FALSE(dlg->ActivateButton()->isEnabled());
}

TEST_F(WindowManagerTest, CancellingTheSaveQuestionKeepsThatWindowAndTheRestOpen)
{
    m_windows[1]->GetActiveDocument()->SetModifiedFlag(true);
    CWindowManagerDlg *dlg = Make();
    dlg->SelectWindows(Windows({0, 1, 2}));
    QString asked;
    OnNextModal<QMessageBox>([&asked](QMessageBox *box) {
        asked = box->text();
        box->button(QMessageBox::Cancel)->click();
    });
    dlg->CloseButton()->click();
    EXPECT_TRUE(asked.contains(QStringLiteral("localhost:10000"))) << asked.toStdString();
    EXPECT_EQ(m_frame.ChildFrames(), Windows({1, 2}));
    EXPECT_EQ(Rows(*dlg), (QStringList{"localhost:10000", "[::1]:10001"}));
    EXPECT_EQ(dlg->SelectedWindows(), Windows({1, 2}));
}

TEST_F(WindowManagerTest, CascadeAndTileLeaveTheTabsAndTabsBringThemBack)
{
    CWindowManagerDlg *dlg = Make();
    QMdiArea *area = m_frame.MdiArea();
    EXPECT_FALSE(dlg->TabsButton()->isEnabled());

    dlg->TileButton()->click();
    EXPECT_EQ(area->viewMode(), QMdiArea::SubWindowView);
    EXPECT_TRUE(dlg->TabsButton()->isEnabled());
    // Tiled: side by side, none on top of another.
    for (int i = 0; i < 3; ++i) {
        for (int j = i + 1; j < 3; ++j)
            EXPECT_FALSE(m_windows[i]->geometry().intersects(m_windows[j]->geometry()));
    }

    dlg->CascadeButton()->click();
    EXPECT_EQ(area->viewMode(), QMdiArea::SubWindowView);
    // Cascaded: each one down and to the right of the one before.
    QList<QPoint> corners;
    for (QMdiSubWindow *window : area->subWindowList(QMdiArea::StackingOrder))
        corners.append(window->pos());
    ASSERT_EQ(corners.size(), 3);
    EXPECT_LT(corners[0].x(), corners[1].x());
    EXPECT_LT(corners[1].y(), corners[2].y());

    dlg->TabsButton()->click();
    EXPECT_EQ(area->viewMode(), QMdiArea::TabbedView);
    EXPECT_FALSE(dlg->TabsButton()->isEnabled());
    EXPECT_EQ(m_frame.ChildFrames().size(), 3);
}

TEST_F(WindowManagerTest, AWindowClosedBehindTheDialogIsLeftAlone)
{
    QList<CMDIChildWndEx *> saved;
    CWindowManagerDlg *dlg = Make([&saved](CMDIChildWndEx *window) {
        saved.append(window);
        return true;
    });
    dlg->SelectWindows(Windows({0, 1}));
    delete m_windows[0];
    dlg->SaveButton()->click();
    EXPECT_EQ(saved, Windows({1}));
    EXPECT_EQ(Rows(*dlg), (QStringList{"localhost:10000", "[::1]:10001"}));
}

} // namespace
