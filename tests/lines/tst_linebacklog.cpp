// Who is held back while a window is behind, and when they read on.

#include "lines/linebacklog.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class LineBacklogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_backlog.SetResume([this](CLineBacklog::CSource source) { m_resumed.push_back(source); });
    }

    // A limit of 1000 and a share of 100.
    CLineBacklog m_backlog{1000, 100};
    std::vector<CLineBacklog::CSource> m_resumed;
};

TEST_F(LineBacklogTest, OnlySourcesPastTheirShareArePausedAndOnlyWhileTheBacklogIsFull)
{
    const CLineBacklog::CSource flood = 1, quiet = 2;
    EXPECT_TRUE(m_backlog.Admit(flood, 900)); // past its share, but the backlog has room
    EXPECT_TRUE(m_backlog.Admit(quiet, 40));
    EXPECT_FALSE(m_backlog.Admit(flood, 200)); // now the backlog is full
    EXPECT_TRUE(m_backlog.Admit(quiet, 60));   // its own share still has room
    EXPECT_FALSE(m_backlog.Admit(quiet, 1));
    EXPECT_TRUE(m_backlog.Admit(CLineBacklog::kNoSource, 5000));
    EXPECT_EQ(m_backlog.Waiting(), 6201u);
    EXPECT_EQ(m_backlog.Waiting(flood), 1100u);
    EXPECT_EQ(m_backlog.Waiting(quiet), 101u);
    EXPECT_TRUE(m_resumed.empty());
}

TEST_F(LineBacklogTest, ShownLinesCountOffOldestFirstAndResumeEachPausedSourceOnce)
{
    const CLineBacklog::CSource flood = 1, quiet = 2;
    ASSERT_TRUE(m_backlog.Admit(flood, 1000));
    ASSERT_TRUE(m_backlog.Admit(quiet, 90));
    ASSERT_FALSE(m_backlog.Admit(quiet, 20));  // total 1110, quiet's own 110
    ASSERT_FALSE(m_backlog.Admit(flood, 500)); // total 1610

    m_backlog.Shown(400); // part of flood's first run
    EXPECT_EQ(m_backlog.Waiting(flood), 1100u);
    EXPECT_TRUE(m_resumed.empty());
    m_backlog.Shown(600 +
                    60); // the rest of it, and quiet's first 60: its own share is down to half
    EXPECT_EQ(m_resumed, std::vector<CLineBacklog::CSource>{quiet});
    EXPECT_EQ(m_backlog.Waiting(), 550u);
    m_backlog.Shown(50); // down to half the limit: flood reads on too
    EXPECT_EQ(m_resumed, (std::vector<CLineBacklog::CSource>{quiet, flood}));
    EXPECT_EQ(m_backlog.Waiting(flood), 500u);
    m_backlog.Shown(10'000); // more than was counted
    EXPECT_EQ(m_backlog.Waiting(), 0u);
    EXPECT_EQ(m_resumed.size(), 2u);
}

TEST_F(LineBacklogTest, AReleasedBacklogPausesAndResumesNobody)
{
    ASSERT_FALSE(m_backlog.Admit(1, 2000));
    m_backlog.Release();
    EXPECT_TRUE(m_backlog.Admit(1, 2000));
    m_backlog.Shown(4000);
    EXPECT_TRUE(m_resumed.empty());
}

} // namespace
