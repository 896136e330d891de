#include "quoin/message.h"

#include "tests/support/wait.h"
#include "tests/support/wakeups.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

using PalaverTest::CWakeUpCounter;
using PalaverTest::PumpFor;
using PalaverTest::PumpUntil;
using Quoin::CQPostMessageToUIThread;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 50ms;

template<typename T> class CCollector final : public CQPostMessageToUIThread<T>
{
public:
    void OnMessages(std::list<T> &messages) override
    {
        m_batches.emplace_back(messages.begin(), messages.end());
        if (m_onMessages)
            m_onMessages();
    }

    std::vector<std::vector<T>> m_batches;
    std::function<void()> m_onMessages;
};

using CLines = CCollector<QString>;
using CBatches = std::vector<std::vector<QString>>;

TEST(QuoinMessage, ValuesPostedBeforeTheLoopComeInOneBatchInOrder)
{
    CWakeUpCounter wakeUps;
    CLines lines;
    lines.Post(QStringLiteral("one"));
    lines.Post(QStringLiteral("two"));
    lines.Post(QStringLiteral("three"));

    PumpFor(kSettle);
    EXPECT_EQ(lines.m_batches, (CBatches{{"one", "two", "three"}}));
    // The second wake-up of the burst found the queue taken and called nothing.
    EXPECT_EQ(wakeUps.Count(), 2);
}

TEST(QuoinMessage, ValuePostedInsideOnMessagesComesInALaterBatch)
{
    CLines lines;
    lines.m_onMessages = [&] {
        if (lines.m_batches.size() == 1)
            lines.Post(QStringLiteral("reply"));
    };
    lines.Post(QStringLiteral("first"));

    ASSERT_TRUE(PumpUntil([&] { return lines.m_batches.size() == 2; }));
    PumpFor(kSettle);
    EXPECT_EQ(lines.m_batches, (CBatches{{"first"}, {"reply"}}));
}

TEST(QuoinMessage, DestroyedPosterDropsQueuedValuesWithoutACall)
{
    CWakeUpCounter wakeUps;
    int calls = 0;
    std::weak_ptr<int> watch;
    {
        CCollector<std::shared_ptr<int>> values;
        values.m_onMessages = [&] { ++calls; };
        auto value = std::make_shared<int>(7);
        watch = value;
        values.Post(value);
        values.Post(value);
    }
    EXPECT_TRUE(watch.expired()) << "queued values are destroyed with the poster";

    PumpFor(kSettle);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(wakeUps.Count(), 0);
}

// A value whose copy can be made to fail, as an allocation would.
struct CFragile
{
    CFragile(int value, bool failCopy)
        : m_value(value)
        , m_failCopy(failCopy)
    {
    }

    CFragile(const CFragile &other)
        : m_value(other.m_value)
        , m_failCopy(other.m_failCopy)
    {
        if (m_failCopy)
            throw std::bad_alloc();
    }

    bool operator==(const CFragile &other) const { return m_value == other.m_value; }

    int m_value;
    bool m_failCopy;
};

TEST(QuoinMessage, PostWhoseCopyFailsQueuesAndSignalsNothing)
{
    CWakeUpCounter wakeUps;
    CCollector<CFragile> values;
    EXPECT_THROW(values.Post(CFragile(1, true)), std::bad_alloc);
    PumpFor(kSettle);
    EXPECT_TRUE(values.m_batches.empty());
    EXPECT_EQ(wakeUps.Count(), 0);

    values.Post(CFragile(2, false));
    ASSERT_TRUE(PumpUntil([&] { return !values.m_batches.empty(); }));
    EXPECT_EQ(values.m_batches, (std::vector<std::vector<CFragile>>{{CFragile(2, false)}}));
}

TEST(QuoinMessage, ManyThreadsDeliverEveryValueOnceInEachThreadsOrder)
{
    constexpr int kThreads = 8;
    constexpr int kValuesEach = 3000;
    using CValue = std::pair<int, int>; // thread, sequence number

    CCollector<CValue> values;
    std::size_t received = 0;
    bool emptyBatch = false;
    values.m_onMessages = [&] {
        emptyBatch = emptyBatch || values.m_batches.back().empty();
        received += values.m_batches.back().size();
    };

    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < kValuesEach; ++i)
                values.Post({t, i});
        });
    }
    const bool all =
        PumpUntil([&] { return received >= std::size_t{kThreads * kValuesEach}; }, 30s);
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_TRUE(all) << received << " received";
    PumpFor(kSettle);

    EXPECT_FALSE(emptyBatch);
    std::vector<int> next(kThreads, 0);
    bool inOrder = true;
    for (const auto &batch : values.m_batches)
        for (const auto &[thread, sequence] : batch)
            inOrder = inOrder && sequence == next[thread]++;
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, std::vector<int>(kThreads, kValuesEach));
}

} // namespace
