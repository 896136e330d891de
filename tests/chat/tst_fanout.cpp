#include "chat/fanout.h"

#include "socket_fixture.h"

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using CChat::CFanout;

// The rule with its clock in the test's hands: which drains it holds, and until when.
TEST(FanoutHold, HoldsOnlyLongSmallDrainsForThreeTimesTheirLengthAtMostTenMilliseconds)
{
    struct Row
    {
        const char *name;
        std::chrono::nanoseconds took;
        std::size_t bytes;
        std::chrono::nanoseconds askedAfter;         // since the last drain began
        std::optional<std::chrono::nanoseconds> due; // since then; nothing: at once
    };
    const Row rows[] = {
        {"short", 199us, 0, 0us, std::nullopt},
        {"long", 200us, 0, 0us, 600us},
        {"long_asked_late", 200us, 0, 599us, 600us},
        {"long_asked_at_due", 200us, 0, 600us, std::nullopt},
        {"very_long_capped", 5ms, 0, 1ms, 10ms},
        {"small_writes", 1ms, CFanout::kSpliceBytes - 1, 0us, 3ms},
        {"large_writes", 1ms, CFanout::kSpliceBytes, 0us, std::nullopt},
    };
    const auto began = std::chrono::steady_clock::time_point() + 1h;
    for (const Row &row : rows) {
        CFanout::CHold hold;
        EXPECT_FALSE(hold.HeldUntil(began)) << "before any drain";
        hold.Drained(began, row.took, row.bytes);
        const auto until = hold.HeldUntil(began + row.askedAfter);
        ASSERT_EQ(until.has_value(), row.due.has_value()) << row.name;
        if (until) {
            EXPECT_EQ(*until - began, *row.due) << row.name;
        }
    }
}

// Two connected non-blocking stream sockets; the first one's send buffer as small as the
// kernel allows when small is set.
struct CSocketPair
{
    explicit CSocketPair(bool small = false)
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_ends), 0);
        if (small) {
            const int size = 4096;
            ::setsockopt(m_ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
    }
    ~CSocketPair()
    {
        for (int end : m_ends)
            if (end >= 0)
                ::close(end);
    }
    CSocketPair(const CSocketPair &) = delete;
    CSocketPair &operator=(const CSocketPair &) = delete;

    void ClosePeer() { ::close(std::exchange(m_ends[1], -1)); }

    // Everything that has arrived at the second end.
    Bytes Received() const
    {
        Bytes all;
        std::array<char, 65536> chunk{};
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = ::read(m_ends[1], chunk.data(), chunk.size());
            if (n <= 0)
                break;
            all.insert(all.end(), chunk.data(), chunk.data() + n);
        }
        return all;
    }

    int m_ends[2] = {-1, -1};
};

// Drains of one length at one spacing: held while they take a quarter or more of the time from
// one's beginning to the next's, not when they come further apart.
TEST(FanoutHold, HoldsOnlyWhileDrainsTakeAQuarterOfTheTimeOrMore)
{
    struct Row
    {
        const char *name;
        std::chrono::nanoseconds apart; // from one drain's beginning to the next's
        bool held;
    };
    const Row rows[] = {
        {"back_to_back", 400us, true}, {"held_before", 1200us, true}, {"a_quarter", 1600us, true},
        {"a_fifth", 2000us, false},    {"seldom", 100ms, false},
    };
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    for (const Row &row : rows) {
        CFanout::CHold hold;
        auto began = start;
        for (int i = 0; i < 100; ++i, began += row.apart)
            hold.Drained(began, 400us, 0);
        EXPECT_EQ(hold.HeldUntil(began - row.apart).has_value(), row.held) << row.name;
    }
}

// A run handed on this way goes after the reads that became ready while the handler before it
// ran (a fan-out, during which a frame came in), so that frame joins it instead of waiting for
// the next fan-out; and such handlers keep the order they were posted in.
TEST(FanoutPostAfterPoll, ComesAfterTheReadsReadyMeanwhileAndInOrder)
{
    boost::asio::io_context io;
    CSocketPair pair;
    boost::asio::posix::stream_descriptor peer(io, ::dup(pair.m_ends[1]));
    std::vector<std::string> order;
    peer.async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [&](const boost::system::error_code &error) {
                        EXPECT_FALSE(error) << error.message();
                        order.push_back("read");
                    });
    boost::asio::post(io, [&] {
        EXPECT_EQ(::write(pair.m_ends[0], "x", 1), 1);
        CFanout::PostAfterPoll(io, [&] { order.push_back("run"); });
        CFanout::PostAfterPoll(io, [&] { order.push_back("drain"); });
    });
    io.run_for(10s);
    EXPECT_EQ(order, (std::vector<std::string>{"read", "run", "drain"}));
}

// One load serves every send: each takes the run from its start, a full socket takes the part
// it has room for, and a socket whose peer has gone fails with an error instead of a signal.
TEST(RunPipe, EverySendTakesTheRunFromItsStartAsFarAsItsSocketHasRoom)
{
    CFanout::PrepareThread();
    const Bytes run = Pattern(200 * 1024);
    CChat::CRunPipe pipe;
    const std::vector<char> buffer(run.begin(), run.end());
    if (!pipe.Load(buffer))
        GTEST_SKIP() << "no pipe of 1 MiB to be had here";
    CSocketPair roomy;
    CSocketPair full(true);
    CSocketPair gone;
    gone.ClosePeer();
    int size = 1 << 20;
    ::setsockopt(roomy.m_ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    boost::system::error_code error;
    const std::size_t partly = pipe.Send(full.m_ends[0], error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_GT(partly, 0u);
    EXPECT_LT(partly, run.size());
    EXPECT_EQ(full.Received(), Bytes(run.begin(), run.begin() + std::ptrdiff_t(partly)));

    pipe.Send(gone.m_ends[0], error);
    EXPECT_EQ(error, boost::system::errc::broken_pipe) << error.message();

    const std::size_t whole = pipe.Send(roomy.m_ends[0], error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(whole, run.size());
    EXPECT_EQ(roomy.Received(), run);
    pipe.Unload();
    EXPECT_EQ(pipe.Send(roomy.m_ends[0], error), 0u) << "unloaded";
}

// One Flush sends to every descriptor added and reports each outcome in the order added; the
// batch is empty after it.
TEST(SendBatch, ReportsWhatEachSocketTookInTheOrderAdded)
{
    CChat::CSendBatch batch;
    if (!batch.Active())
        GTEST_SKIP() << "the kernel refuses a submission ring here";
    CSocketPair roomy;
    CSocketPair full(true);
    CSocketPair gone;
    gone.ClosePeer();
    const Bytes small = Pattern(1000);
    const Bytes large = Pattern(1 << 20);
    batch.Add(roomy.m_ends[0], small.data(), small.size());
    batch.Add(full.m_ends[0], large.data(), large.size());
    batch.Add(gone.m_ends[0], small.data(), small.size());
    const std::vector<int> results = batch.Flush();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], int(small.size()));
    EXPECT_GT(results[1], 0);
    EXPECT_LT(results[1], int(large.size()));
    EXPECT_EQ(results[2], -EPIPE);
    EXPECT_EQ(roomy.Received(), small);
    EXPECT_EQ(full.Received(), Bytes(large.begin(), large.begin() + results[1]));

    batch.Add(roomy.m_ends[0], large.data(), 10);
    ASSERT_EQ(batch.Flush().size(), 1u);
    EXPECT_EQ(roomy.Received(), Bytes(large.begin(), large.begin() + 10));
    EXPECT_FALSE(CChat::CSendBatch(false).Active());
}

// A submission of many sends goes in two lanes, this thread's and the kernel's worker's, whose
// completions come later: every outcome still comes back in the order added, a full socket's and
// a gone peer's in either half, round after round.
TEST(SendBatch, TwoLanesReportEveryOutcomeInTheOrderAdded)
{
    CChat::CSendBatch batch;
    if (!batch.Active())
        GTEST_SKIP() << "the kernel refuses a submission ring here";
    if (batch.WorkerShare(64) == 0)
        GTEST_SKIP() << "the kernel cannot cap the ring's workers here";
    EXPECT_EQ(batch.WorkerShare(64), 32u);
    EXPECT_EQ(batch.WorkerShare(8), 0u) << "a few sends are not worth waking the worker";
    constexpr std::size_t kPairs = 64;
    const std::size_t full[] = {5, 40};
    const std::size_t gone[] = {7, 50};
    std::vector<std::unique_ptr<CSocketPair>> pairs;
    for (std::size_t i = 0; i < kPairs; ++i)
        pairs.push_back(std::make_unique<CSocketPair>(
            std::find(std::begin(full), std::end(full), i) != std::end(full)));
    for (const std::size_t i : gone)
        pairs[i]->ClosePeer();
    const Bytes large = Pattern(1 << 20);
    for (int round = 0; round < 4; ++round) {
        const Bytes small = Pattern(1000 + round);
        for (std::size_t i = 0; i < kPairs; ++i) {
            const bool isFull = std::find(std::begin(full), std::end(full), i) != std::end(full);
            const Bytes &data = isFull ? large : small;
            batch.Add(pairs[i]->m_ends[0], data.data(), data.size());
        }
        const std::vector<int> results = batch.Flush();
        ASSERT_EQ(results.size(), kPairs);
        for (std::size_t i = 0; i < kPairs; ++i) {
            const bool isFull = std::find(std::begin(full), std::end(full), i) != std::end(full);
            const bool isGone = std::find(std::begin(gone), std::end(gone), i) != std::end(gone);
            if (isGone) {
                EXPECT_EQ(results[i], -EPIPE) << "round " << round << ", socket " << i;
            } else if (isFull) {
                EXPECT_GT(results[i], 0) << "round " << round << ", socket " << i;
                EXPECT_LT(results[i], int(large.size())) << "round " << round << ", socket " << i;
                EXPECT_EQ(pairs[i]->Received(), Bytes(large.begin(), large.begin() + results[i]));
            } else {
                EXPECT_EQ(results[i], int(small.size())) << "round " << round << ", socket " << i;
                EXPECT_EQ(pairs[i]->Received(), small) << "round " << round << ", socket " << i;
            }
        }
    }
}

// Fan-outs of one length at one spacing: busy while they take three quarters of the time from
// one's beginning to the next's or more, idle when they come further apart, and idle again once
// a busy thread's fan-outs have come far apart for a while.
TEST(FanoutDuty, BusyWhileFanOutsTakeThreeQuartersOfTheTimeOrMore)
{
    struct Row
    {
        const char *name;
        std::chrono::nanoseconds apart; // from one fan-out's beginning to the next's
        bool busy;
    };
    const Row rows[] = {
        {"back_to_back", 1000us, true},
        {"over_three_quarters", 1300us, true},
        {"two_thirds", 1500us, false},
        {"seldom", 100ms, false},
    };
    const auto start = std::chrono::steady_clock::time_point() + 1h;
    for (const Row &row : rows) {
        CFanout::CDuty duty;
        EXPECT_FALSE(duty.Busy()) << "before any fan-out";
        auto began = start;
        duty.FannedOut(began, 1ms);
        EXPECT_FALSE(duty.Busy()) << "after the first";
        for (int i = 1; i < 100; ++i)
            duty.FannedOut(began += row.apart, 1ms);
        EXPECT_EQ(duty.Busy(), row.busy) << row.name;
        for (int i = 0; i < 20; ++i)
            duty.FannedOut(began += 4ms, 1ms);
        EXPECT_FALSE(duty.Busy()) << row.name << ", then a fan-out every 4 ms";
    }
}

class FanoutTest : public SocketTest
{
protected:
    // The engine of the test's I/O thread over sockets; to be built and used on that thread.
    struct CEngine
    {
        explicit CEngine(boost::asio::io_context &io,
                         const std::vector<boost::shared_ptr<CRecordingSocket>> &sockets,
                         bool useRing = true)
            : m_fanout(io, m_receivers, m_lock, useRing)
        {
            std::uint64_t id = 0;
            for (const auto &socket : sockets)
                m_receivers.emplace(++id, socket);
        }

        CFanout::CReceivers m_receivers;
        std::mutex m_lock;
        CFanout m_fanout;
    };
};

// With history kept, a run gathered here carries the index of its frames from its seal, or from
// the frame that begins the next run, until it is written here; the runs before it that went
// elsewhere lose theirs then too. Without history nothing is indexed.
TEST_F(FanoutTest, ARunGatheredWithHistoryIsIndexedUntilWrittenHere)
{
    const auto walk = [](const std::vector<char> &run) {
        CChat::CRunIndex index;
        for (std::size_t at = 0; at < run.size();) {
            const std::size_t size = CChat::ReadFrameLength(run.data() + at);
            index.Add(at, size);
            at += CChat::kFrameHeader + size;
        }
        return index;
    };
    const auto same = [](const CChat::CRunIndex *got, const CChat::CRunIndex &want) {
        return got && got->m_offsets == want.m_offsets && got->m_bytes == want.m_bytes;
    };
    CEngine plain(m_io, {});
    const auto unindexed = plain.m_fanout.Gather("a", 1);
    plain.m_fanout.Seal(unindexed);
    EXPECT_EQ(plain.m_fanout.IndexOf(unindexed), nullptr);

    CEngine engine(m_io, {});
    engine.m_fanout.KeepHistory(CChat::CHistory({1000, 1 << 20}));
    const std::string large(CFanout::kRunBytes / 2, 'l');
    const auto first = engine.m_fanout.Gather("ab", 2);
    ASSERT_TRUE(first);
    EXPECT_FALSE(engine.m_fanout.Gather("", 0));
    EXPECT_FALSE(engine.m_fanout.Gather(large.data(), large.size()));
    EXPECT_EQ(engine.m_fanout.IndexOf(first), nullptr) << "not before it is complete";
    // Full: the next frame begins a run, and the first is complete.
    const auto second = engine.m_fanout.Gather(large.data(), large.size());
    ASSERT_TRUE(second);
    EXPECT_TRUE(same(engine.m_fanout.IndexOf(first), walk(*first)));
    EXPECT_EQ(engine.m_fanout.IndexOf(second), nullptr);
    engine.m_fanout.Seal(first); // sealed late: changes nothing
    engine.m_fanout.Seal(second);
    EXPECT_TRUE(same(engine.m_fanout.IndexOf(first), walk(*first)));
    EXPECT_TRUE(same(engine.m_fanout.IndexOf(second), walk(*second)));
    const auto third = engine.m_fanout.Gather("c", 1);
    engine.m_fanout.Seal(third);
    // Written here: the second, and the first before it with it.
    engine.m_fanout.Write(second);
    EXPECT_EQ(engine.m_fanout.IndexOf(first), nullptr);
    EXPECT_EQ(engine.m_fanout.IndexOf(second), nullptr);
    EXPECT_TRUE(same(engine.m_fanout.IndexOf(third), walk(*third)));
    EXPECT_EQ(engine.m_fanout.IndexOf(CChat::MakeFrame("c", 1)), nullptr) << "another run";
}

// A large run taken from the pipe by a connection with nothing queued, cut short by its full
// socket, goes on from the run's own buffer before anything queued after it; a connection still
// writing queues the run as any buffer. Both peers read the same frames whole and in order.
TEST_F(FanoutTest, ARunFromThePipeGoesOnFromItsBufferBeforeWhatFollows)
{
    {
        CChat::CRunPipe probe;
        if (!probe.Load(std::vector<char>(CFanout::kSpliceBytes)))
            GTEST_SKIP() << "no pipe of 1 MiB to be had here";
    }
    auto idle = Connect();
    auto busy = Connect();
    std::vector<Bytes> payloads;
    Bytes run;
    for (std::size_t i = 0; run.size() + 40000 <= CFanout::kRunBytes; ++i) {
        payloads.push_back(Pattern(20000 + i * 97));
        const Bytes frame = Frame(payloads.back());
        run.insert(run.end(), frame.begin(), frame.end());
    }
    const Bytes first = Pattern(1 << 20);
    std::atomic<bool> written{false};
    boost::asio::post(m_io, [&, a = idle.m_socket, b = busy.m_socket] {
        for (const auto &socket : {a, b}) {
            // Kernel buffers that take less than a run.
            error_code ignored;
            socket->m_socket.set_option(boost::asio::socket_base::send_buffer_size(65536), ignored);
        }
        b->Write(CChat::MakeFrame(first.data(), first.size()));
        CEngine engine(m_io, {a, b});
        engine.m_fanout.Write(boost::make_shared<std::vector<char>>(run));
        for (const auto &socket : {a, b})
            socket->Write(CChat::MakeFrame("after", 5));
        written = true;
    });
    ASSERT_TRUE(WaitFor([&] { return written.load(); }));

    std::vector<Bytes> expected = payloads;
    expected.push_back(ToBytes("after"));
    for (CConnection *c : {&idle, &busy}) {
        if (c == &busy) {
            const auto got = c->m_peer.ReadFrame();
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, first);
        }
        for (const auto &payload : expected) {
            const auto got = c->m_peer.ReadFrame();
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, payload);
        }
        EXPECT_TRUE(c->m_peer.Quiet(50ms));
        EXPECT_TRUE(c->m_socket->Errors().empty());
    }
}

// One fan-out after another of frames below the pipe's size, with the ring and without it:
// every session gets every frame whole and in order. A peer that reads only once everything is
// sent gets the rest of a part-sent frame first; one that never reads passes its bound
// (no_buffer_space, reset); that one and a peer that has gone are each reported once, from a
// handler, never from inside the fan-out. With the ring the room is large enough for two lanes
// of sends, the three peers that fall behind or fail among the first half, the worker's.
class FanoutBatchTest : public FanoutTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FanoutBatchTest, FansOutWholeFramesInOrderAndReportsFailuresFromAHandler)
{
    std::vector<CConnection> readers;
    for (int i = 0; i < 20; ++i)
        readers.push_back(Connect());
    auto late = Connect();
    CChat::CLimits small;
    small.m_maxQueue = 128 * 1024;
    auto stalled = Connect(small);
    stalled.m_peer.ShrinkReceiveBuffer();
    auto gone = Connect();
    // Its reads held back, so that the reset shows in the sends alone.
    boost::asio::post(m_io, [socket = gone.m_socket] { socket->PauseRead(); });
    gone.m_peer.Reset();

    // 40 frames of 9 to 16 KiB: more than the late peer's kernel buffers, less than its bound;
    // the larger ones are cut short where the buffers fill.
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < 40; ++i) {
        payloads.push_back(Pattern(i % 2 ? 15000 + i * 20 : 9000 + i * 37));
        payloads.back()[0] = char(i);
    }
    std::vector<boost::shared_ptr<CRecordingSocket>> all;
    for (const auto *c : {&late, &stalled, &gone})
        all.push_back(c->m_socket);
    for (const auto &c : readers)
        all.push_back(c.m_socket);
    std::promise<std::pair<bool, bool>> done; // the ring was used; a failure was reported inline
    boost::asio::post(m_io, [&, ring = GetParam()] {
        const bool active = CChat::CSendBatch(ring).Active();
        CEngine engine(m_io, all, ring);
        bool inline_ = false;
        for (const auto &socket : all) {
            error_code ignored;
            socket->m_socket.set_option(boost::asio::socket_base::send_buffer_size(32768), ignored);
        }
        for (const auto &payload : payloads) {
            engine.m_fanout.Write(CChat::MakeFrame(payload.data(), payload.size()));
            inline_ =
                inline_ || !gone.m_socket->Errors().empty() || !stalled.m_socket->Errors().empty();
        }
        done.set_value({active, inline_});
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const auto [active, inline_] = future.get();
    if (GetParam() && !active)
        GTEST_SKIP() << "the kernel refuses a submission ring here";
    EXPECT_EQ(active, GetParam());
    EXPECT_FALSE(inline_);

    readers.push_back(std::move(late));
    for (auto &c : readers) {
        for (const auto &payload : payloads) {
            const auto got = c.m_peer.ReadFrame();
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, payload);
        }
        EXPECT_TRUE(c.m_peer.Quiet(20ms));
        EXPECT_TRUE(c.m_socket->Errors().empty());
    }
    EXPECT_EQ(stalled.m_peer.WaitEnd(), CPeer::End::Reset);
    ASSERT_TRUE(WaitFor([&] { return !gone.m_socket->Errors().empty(); }));
    std::atomic<bool> flushed{false};
    boost::asio::post(m_io, [&] { flushed = true; });
    ASSERT_TRUE(WaitFor([&] { return flushed.load(); }));
    for (const auto &[socket, first] :
         {std::pair{stalled.m_socket, std::vector<error_code>{boost::asio::error::no_buffer_space}},
          std::pair{gone.m_socket, std::vector<error_code>{boost::asio::error::connection_reset,
                                                           boost::asio::error::broken_pipe}}}) {
        // Once, with the cause: not the aborts that the close brings about.
        const auto errors = socket->Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(std::find(first.begin(), first.end(), errors.front()), first.end())
            << errors.front().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         FanoutBatchTest,
                         ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Ring" : "OneByOne"; });

} // namespace
