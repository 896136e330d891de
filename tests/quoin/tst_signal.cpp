#include "quoin/signal.h"

#include "quoin/eventtype.h"
#include "tests/support/wait.h"
#include "tests/support/wakeups.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

using PalaverTest::CWakeUpCounter;
using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using Quoin::CQPostSignalToUIThread;
using namespace std::chrono_literals;

namespace {

using Counts = std::pair<std::uint32_t, std::uint32_t>;

// Long enough for every queued wake-up to be dispatched.
constexpr auto kSettle = 50ms;

class CProbe final : public CQPostSignalToUIThread
{
public:
    void OnSignal() override
    {
        ++m_calls;
        ++m_depth;
        m_maxDepth = std::max(m_maxDepth, m_depth);
        if (m_onSignal)
            m_onSignal();
        --m_depth;
    }

    int m_calls = 0;
    int m_depth = 0;
    int m_maxDepth = 0;
    std::function<void()> m_onSignal;
};

// Runs a nested event loop, as a modal dialog would.
void RunNestedLoop(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(QuoinEventType, SameNameGivesSameTypeAndOtherNamesOthers)
{
    const QEvent::Type first = Quoin::RegisterEventType(QStringLiteral("tst_signal first"));
    EXPECT_EQ(Quoin::RegisterEventType(QStringLiteral("tst_signal first")), first);
    const QEvent::Type second = Quoin::RegisterEventType(QStringLiteral("tst_signal second"));
    EXPECT_NE(second, first);
    for (const QEvent::Type type : {first, second}) {
        EXPECT_GE(type, QEvent::User);
        EXPECT_LE(type, QEvent::MaxUser);
    }
}

TEST(QuoinSignal, OnePostGivesOneCallFromTheEventLoop)
{
    CWakeUpCounter wakeUps;
    CProbe probe;
    probe.Post();
    EXPECT_EQ(probe.m_calls, 0);
    EXPECT_EQ(probe.Counts(), Counts(1, 1));

    PumpFor(kSettle);
    EXPECT_EQ(probe.m_calls, 1);
    EXPECT_EQ(wakeUps.Count(), 1);
    EXPECT_EQ(probe.Counts(), Counts(0, 0));
}

TEST(QuoinSignal, BurstIsCoalescedIntoTwoWakeUps)
{
    CWakeUpCounter wakeUps;
    CProbe probe;
    for (int i = 0; i < 5; ++i)
        probe.Post();
    EXPECT_EQ(probe.Counts(), Counts(2, 5));

    PumpFor(kSettle);
    EXPECT_EQ(wakeUps.Count(), 2);
    EXPECT_EQ(probe.m_calls, 2);
    // The surplus stays: it is no debt that triggers anything by itself.
    EXPECT_EQ(probe.Counts(), Counts(0, 3));

    probe.Post();
    EXPECT_EQ(probe.Counts(), Counts(1, 4));
    PumpFor(kSettle);
    EXPECT_EQ(wakeUps.Count(), 3);
    EXPECT_EQ(probe.m_calls, 3);
    EXPECT_EQ(probe.Counts(), Counts(0, 3));
}

TEST(QuoinSignal, PostFromInsideOnSignalIsAnsweredAfterItNeverInside)
{
    CProbe probe;
    probe.m_onSignal = [&] {
        if (probe.m_calls == 1)
            probe.Post();
    };
    probe.Post();

    ASSERT_TRUE(PumpUntil([&] { return probe.m_calls == 2; }));
    PumpFor(kSettle);
    EXPECT_EQ(probe.m_calls, 2);
    EXPECT_EQ(probe.m_maxDepth, 1);
    EXPECT_EQ(probe.Counts(), Counts(0, 0));
}

TEST(QuoinSignal, DestroyedPosterDropsItsQueuedWakeUps)
{
    CWakeUpCounter wakeUps;
    int goneCalls = 0;
    CProbe survivor;
    {
        auto doomed = std::make_unique<CProbe>();
        doomed->m_onSignal = [&] { ++goneCalls; };
        doomed->Post();
        doomed->Post();
        survivor.Post();
        EXPECT_EQ(doomed->Counts(), Counts(2, 2));
    }

    PumpFor(kSettle);
    EXPECT_EQ(goneCalls, 0);
    // Only the survivor's wake-up is still dispatched: the others went with their window.
    EXPECT_EQ(wakeUps.Count(), 1);
    EXPECT_EQ(survivor.m_calls, 1);
}

TEST(QuoinSignal, WakeUpFindingItsPosterBusyIsNotLost)
{
    CWakeUpCounter wakeUps;
    CProbe probe;
    Counts insideNested;
    probe.m_onSignal = [&] {
        if (probe.m_calls != 1)
            return;
        // Two wake-ups dispatched by a nested loop while this call runs: both find it busy.
        for (int i = 0; i < 2; ++i) {
            probe.Post();
            RunNestedLoop(20ms);
        }
        insideNested = probe.Counts();
    };
    probe.Post();

    ASSERT_TRUE(PumpUntil([&] { return probe.m_calls == 2; }));
    EXPECT_EQ(insideNested, Counts(0, 2)) << "busy wake-ups give their counts back";
    EXPECT_EQ(probe.m_maxDepth, 1);

    // Two wake-ups kept taken would have stopped every later one.
    probe.Post();
    ASSERT_TRUE(PumpUntil([&] { return probe.m_calls == 3; }));
    PumpFor(kSettle);
    EXPECT_EQ(probe.m_calls, 3);
    EXPECT_EQ(wakeUps.Count(), 5);
    EXPECT_EQ(probe.Counts(), Counts(0, 1));
}

TEST(QuoinSignal, PostsFromManyThreadsAreCountedAndAnswered)
{
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 2000;
    constexpr std::uint32_t kTotal = kThreads * kPostsEach;

    CProbe probe;
    std::atomic<std::uint32_t> started{0};
    std::uint32_t startedAtLastCall = 0;
    std::uint32_t maxPosted = 0;
    probe.m_onSignal = [&] {
        startedAtLastCall = started.load();
        maxPosted = std::max(maxPosted, probe.Counts().first);
    };

    std::latch go(kThreads + 1);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int i = 0; i < kPostsEach; ++i) {
                started.fetch_add(1);
                probe.Post();
            }
            finished.fetch_add(1);
        });
    }
    go.arrive_and_wait();
    const bool allPosted = PumpUntil(
        [&] {
            maxPosted = std::max(maxPosted, probe.Counts().first);
            return finished.load() == kThreads;
        },
        30s);
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(allPosted);
    ASSERT_TRUE(PumpUntil([&] { return probe.Counts().first == 0; }));

    EXPECT_LE(maxPosted, 2u);
    EXPECT_GE(probe.m_calls, 1);
    // Each call answers exactly one Post; the rest is the surplus.
    EXPECT_EQ(static_cast<std::uint32_t>(probe.m_calls) + probe.Counts().second, kTotal);
    EXPECT_EQ(startedAtLastCall, kTotal) << "a call must start after the last Post";
}

} // namespace
