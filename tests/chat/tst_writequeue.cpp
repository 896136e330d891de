#include "chat/writequeue.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using Bytes = std::vector<char>;
using Buffer = boost::shared_ptr<Bytes>;

Buffer Make(std::size_t size, char first = 'a')
{
    auto buffer = boost::make_shared<Bytes>(size);
    for (std::size_t i = 0; i < size; ++i)
        (*buffer)[i] = char(first + char(i % 23));
    return buffer;
}

Buffer Make(const std::string &text)
{
    return boost::make_shared<Bytes>(text.begin(), text.end());
}

std::size_t Size(const std::vector<boost::asio::const_buffer> &buffers)
{
    std::size_t size = 0;
    for (const auto &buffer : buffers)
        size += buffer.size();
    return size;
}

// A kernel that takes at most `take` bytes per write: what Gather hands out, up to that, is
// appended to the wire, and Consume told how much went.
struct CKernel
{
    // One write; true when the kernel took all that was offered.
    bool Send(CChat::CWriteQueue &queue, std::size_t take)
    {
        const auto &buffers = queue.Gather();
        const std::size_t offered = Size(buffers);
        std::size_t left = std::min(take, offered);
        const std::size_t taken = left;
        for (const auto &buffer : buffers) {
            const std::size_t part = std::min(left, buffer.size());
            const auto *bytes = static_cast<const char *>(buffer.data());
            m_wire.insert(m_wire.end(), bytes, bytes + part);
            left -= part;
        }
        ++m_writes;
        const bool whole = queue.Consume(taken);
        EXPECT_EQ(whole, taken == offered);
        return whole;
    }

    Bytes m_wire;
    std::size_t m_writes = 0;
};

struct SendRow
{
    const char *m_name;
    std::size_t m_take; // bytes the kernel takes per write
    bool m_large;       // buffers past 64 KiB and one past a write's worth among them
};

void PrintTo(const SendRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class WriteQueueSendTest : public ::testing::TestWithParam<SendRow>
{
};

// However little the kernel takes at a time, the buffers leave whole and in order, those pushed
// while a write is under way after it.
TEST_P(WriteQueueSendTest, BuffersLeaveWholeInOrderHoweverTheSendsAreCut)
{
    CChat::CWriteQueue queue(64 << 20);
    std::vector<Buffer> pushed;
    const SendRow &row = GetParam();
    for (std::size_t i = 0; i < 150; ++i)
        pushed.push_back(
            Make(row.m_large && i % 10 == 0 ? 70000 + i : 4 + i % 50, char('a' + i % 26)));
    if (row.m_large)
        pushed.push_back(Make(3 << 20)); // past one write's worth on its own
    Bytes expected;
    std::size_t bytes = 0;
    for (const auto &buffer : pushed) {
        ASSERT_TRUE(queue.Push(buffer));
        bytes += buffer->size();
    }
    EXPECT_EQ(queue.Bytes(), bytes);

    CKernel kernel;
    std::size_t late = 0;
    while (!queue.Empty()) {
        ASSERT_LE(kernel.m_writes, bytes + 20 * 200); // each write takes a byte at least
        if (!kernel.Send(queue, row.m_take) && late < 20) {
            // Pushed meanwhile: goes with a later write, after what is under way.
            pushed.push_back(Make(100 + late, 'A'));
            ASSERT_TRUE(queue.Push(pushed.back()));
            ++late;
        }
    }
    for (const auto &buffer : pushed)
        expected.insert(expected.end(), buffer->begin(), buffer->end());
    EXPECT_EQ(kernel.m_wire, expected);
    EXPECT_EQ(queue.Bytes(), 0u);
    EXPECT_TRUE(queue.Gather().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         WriteQueueSendTest,
                         ::testing::Values(SendRow{"one_byte", 1, false},
                                           SendRow{"seven_bytes", 7, false},
                                           SendRow{"four_kib", 4096, true},
                                           SendRow{"sixty_four_kib_plus_one", 65537, true},
                                           SendRow{"everything", std::size_t(-1), true}),
                         [](const auto &info) { return std::string(info.param.m_name); });

// One write gathers at most 64 buffers, and stops adding them once it holds 1 MiB.
TEST(WriteQueueTest, AWriteGathersAtMostOneSendmsgsWorth)
{
    CChat::CWriteQueue queue(64 << 20);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(queue.Push(Make(10)));
    EXPECT_EQ(queue.Gather().size(), 64u);
    ASSERT_TRUE(queue.Consume(640));
    EXPECT_EQ(queue.Gather().size(), 36u);
    ASSERT_TRUE(queue.Consume(360));

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.Push(Make(600 * 1024)));
    EXPECT_EQ(Size(queue.Gather()), 2 * 600 * 1024u);
    // Cut short, the same write goes on with what is left of it.
    EXPECT_FALSE(queue.Consume(700 * 1024));
    EXPECT_EQ(Size(queue.Gather()), 500 * 1024u);
    EXPECT_EQ(queue.Gather().size(), 1u);
    ASSERT_TRUE(queue.Consume(500 * 1024));
    EXPECT_EQ(Size(queue.Gather()), 600 * 1024u);
}

// The bound counts the write under way until it has gone whole; a buffer past it is refused and
// nothing of it is queued.
TEST(WriteQueueTest, APushPastTheBoundIsRefused)
{
    CChat::CWriteQueue queue(100);
    EXPECT_TRUE(queue.Push(Make(60)));
    EXPECT_FALSE(queue.Push(Make(41)));
    EXPECT_EQ(queue.Bytes(), 60u);
    EXPECT_TRUE(queue.Push(Make(40)));
    EXPECT_FALSE(queue.Push(Make(1)));

    ASSERT_EQ(Size(queue.Gather()), 100u);
    EXPECT_FALSE(queue.Consume(99));
    EXPECT_FALSE(queue.Push(Make(1)));
    EXPECT_TRUE(queue.Consume(1));
    EXPECT_EQ(queue.Bytes(), 0u);
    EXPECT_TRUE(queue.Push(Make(100)));

    queue.Clear();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.Bytes(), 0u);
    EXPECT_TRUE(queue.Gather().empty());
    EXPECT_TRUE(queue.Push(Make(100)));
}

// A run the pipe has sent in part goes on from the first byte it did not send; the bound counts
// all of it. Each buffer is released once its write has gone, not before.
TEST(WriteQueueTest, ARunSentInPartGoesOnWhereThePipeStopped)
{
    CChat::CWriteQueue queue(10);
    Buffer run = Make("0123456789");
    const boost::weak_ptr<Bytes> watch = run;
    ASSERT_TRUE(queue.Push(std::move(run), 4));
    EXPECT_EQ(queue.Bytes(), 10u);
    EXPECT_FALSE(queue.Push(Make("x")));

    CKernel kernel;
    EXPECT_FALSE(kernel.Send(queue, 5));
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(kernel.Send(queue, 5));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(kernel.m_wire, Bytes({'4', '5', '6', '7', '8', '9'}));

    // The next buffer starts at its first byte again.
    ASSERT_TRUE(queue.Push(Make("abc")));
    EXPECT_TRUE(kernel.Send(queue, 100));
    EXPECT_EQ(std::string(kernel.m_wire.begin(), kernel.m_wire.end()), "456789abc");
}

} // namespace
