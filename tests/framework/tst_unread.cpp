#include "framework/mdiframe.h"

#include "conversation/palaverdocserver.h"
#include "conversation/palaverview.h"
#include "framework/mdichild.h"
#include "shell/app.h"
#include "shell/mainframe.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QMdiArea>
#include <QTabBar>

#include <string>

using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using namespace std::chrono_literals;

namespace {

// Three server windows with no peers: their lines are posted by the test.
class UnreadTest : public PalaverTest::CStartedApp
{
protected:
    void SetUp() override
    {
        CStartedApp::SetUp();
        for (int i = 0; i < 3; ++i) {
            auto *doc = qobject_cast<CPalaverDocServer *>(m_app.OpenServer(0));
            ASSERT_NE(doc, nullptr);
            ASSERT_TRUE(PumpUntil([doc] { return doc->GetListeningPort() != 0; }));
            doc->SetTitle(QStringLiteral("w%1").arg(i));
            m_docs.push_back(doc);
        }
        // Whatever the windows said on opening is read.
        PumpFor(20ms);
        for (CPalaverDocServer *doc : m_docs)
            Activate(doc);
    }

    CMDIChildWndEx *Frame(CPalaverDoc *doc) const
    {
        for (CMDIChildWndEx *child : m_frame->ChildFrames()) {
            if (child->GetActiveDocument() == doc)
                return child;
        }
        return nullptr;
    }

    void Activate(CPalaverDoc *doc) { m_frame->MdiArea()->setActiveSubWindow(Frame(doc)); }

    // The tab texts in tab order, sorted if asked.
    std::string Tabs(bool sorted = false) const
    {
        QStringList texts;
        if (QTabBar *tabs = m_frame->TabBar()) {
            for (int i = 0; i < tabs->count(); ++i)
                texts.append(tabs->tabText(i));
        }
        if (sorted)
            texts.sort();
        return texts.join(QStringLiteral(" | ")).toStdString();
    }

    void PostLines(CPalaverDoc *doc, int count)
    {
        const std::uint64_t shown = doc->LinesShown();
        for (int i = 0; i < count; ++i)
            doc->Post(QStringLiteral("line %1").arg(i));
        ASSERT_TRUE(PumpUntil([&] { return doc->LinesShown() == shown + std::uint64_t(count); }));
    }

    std::vector<CPalaverDocServer *> m_docs;
};

} // namespace

// Lines in a background tab count on its tab alone until it is activated; the current
// tab never counts them.
TEST_F(UnreadTest, BackgroundTabCountsLinesUntilActivated)
{
    ASSERT_EQ(Tabs(), "w0 | w1 | w2");
    PostLines(m_docs[0], 3);
    PostLines(m_docs[2], 1); // the current one
    PostLines(m_docs[0], 2);
    EXPECT_EQ(Tabs(), "w0 (5) | w1 | w2");
    EXPECT_EQ(Frame(m_docs[0])->UnreadLines(), 5);
    // Titles stay as they are: the window's, the document's, the main frame's.
    EXPECT_EQ(Frame(m_docs[0])->windowTitle(), "w0");
    EXPECT_EQ(m_docs[0]->GetTitle(), "w0");
    EXPECT_EQ(m_frame->windowTitle(), "Palaver - w2");

    Activate(m_docs[0]);
    EXPECT_EQ(Tabs(), "w0 | w1 | w2");
    EXPECT_EQ(Frame(m_docs[0])->UnreadLines(), 0);
    EXPECT_EQ(m_frame->windowTitle(), "Palaver - w0");
    PostLines(m_docs[0], 1);
    EXPECT_EQ(Tabs(), "w0 | w1 | w2");
}

// The count stays on its own tab when the title changes, when tabs move, and when the
// area leaves tabs and comes back to them.
TEST_F(UnreadTest, CountFollowsTitleMovesAndNewTabBars)
{
    PostLines(m_docs[1], 2);
    m_docs[1]->SetTitle(QStringLiteral("renamed"));
    EXPECT_EQ(Tabs(), "w0 | renamed (2) | w2");

    m_frame->TabBar()->moveTab(1, 0);
    EXPECT_EQ(Tabs(), "renamed (2) | w0 | w2");
    PostLines(m_docs[0], 1);
    EXPECT_EQ(Tabs(), "renamed (2) | w0 (1) | w2");

    m_frame->MdiArea()->setViewMode(QMdiArea::SubWindowView);
    // Without tabs the windows show their titles alone.
    EXPECT_EQ(Frame(m_docs[1])->windowTitle(), "renamed");
    m_frame->MdiArea()->setViewMode(QMdiArea::TabbedView);
    PumpFor(10ms);
    EXPECT_EQ(Tabs(true), "renamed (2) | w0 (1) | w2");

    Activate(m_docs[1]);
    EXPECT_EQ(Tabs(true), "renamed | w0 (1) | w2");
    EXPECT_EQ(Frame(m_docs[1])->UnreadLines(), 0);
}
