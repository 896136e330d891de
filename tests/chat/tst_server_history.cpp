// The server's history: what a session receives first when it joins, and that history and what
// follows it live are one unbroken stretch of the room's order, with one I/O thread and several.

#include "chat/server.h"

#include "peer.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using Kind = CServerEvent::Kind;
using Texts = std::vector<std::string>;

std::string Text(const Bytes &payload)
{
    return std::string(payload.begin(), payload.end());
}

// Frames read until last arrives, at most limit of them, each within the timeout.
Texts ReadUntil(CPeer &peer, const std::string &last, std::size_t limit)
{
    Texts texts;
    while (texts.size() < limit) {
        const auto payload = peer.ReadFrame(10s);
        if (!payload)
            break;
        texts.push_back(Text(*payload));
        if (texts.back() == last)
            break;
    }
    return texts;
}

Texts Range(const char *prefix, int from, int to)
{
    Texts texts;
    for (int i = from; i <= to; ++i)
        texts.push_back(prefix + std::to_string(i));
    return texts;
}

// Whether texts is, element for element, the stretch of order that begins where its first
// element stands there; the message otherwise.
std::string Contiguous(const Texts &texts, const Texts &order)
{
    if (texts.empty())
        return "nothing received";
    const auto start = std::find(order.begin(), order.end(), texts.front());
    if (start == order.end())
        return texts.front() + " is not in the room's order";
    const auto offset = std::size_t(start - order.begin());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (offset + i >= order.size())
            return "more than the room sent";
        if (texts[i] != order[offset + i])
            return "at " + std::to_string(i) + ": " + texts[i] + " where the room had " +
                   order[offset + i];
    }
    return {};
}

// The I/O threads, and how many sessions fill one before the next takes new ones (0: one to each
// in turn). Filled threads take their first session while the room is busy: its thread's
// history must be whole then too.
struct CSpread
{
    unsigned m_threads;
    unsigned m_perThread;
};

class ServerHistoryTest : public CServerFixture, public ::testing::WithParamInterface<CSpread>
{
protected:
    static unsigned Threads() { return GetParam().m_threads; }

    void StartWithHistory(const CChat::CHistoryLimits &history,
                          const CChat::CLimits &limits = CChat::CLimits())
    {
        m_server.SetThreads(Threads());
        m_server.SetSessionsPerThread(GetParam().m_perThread);
        m_server.SetHistory(history);
        StartServer(limits);
    }

    // Sends each text and reads it back from the room, so that the room has relayed it.
    void Say(CPeer &peer, const Texts &texts)
    {
        for (const auto &text : texts) {
            ASSERT_TRUE(peer.Send(Frame(text)));
            const auto got = peer.ReadFrame();
            ASSERT_TRUE(got);
            ASSERT_EQ(Text(*got), text);
        }
    }
};

// One thread's joiner receives exactly the last messages; with several, its own thread may not
// have written the newest yet when it joins, and those then come live: the same stretch.
TEST_P(ServerHistoryTest, ALateSessionReceivesTheLastMessagesThenWhatFollowsLive)
{
    StartWithHistory({3, 1 << 20});
    CPeer speaker = Join();
    Say(speaker, Range("m", 1, 5));
    std::vector<CPeer> late;
    for (unsigned i = 0; i < Threads(); ++i)
        late.push_back(Join());
    Say(speaker, {"m6"});
    const Texts room = Range("m", 1, 6);
    for (auto &peer : late) {
        const Texts got = ReadUntil(peer, "m6", 10);
        EXPECT_EQ(Contiguous(got, room), "");
        ASSERT_GE(got.size(), 4u) << "three of history at least, then m6";
        if (Threads() == 1) {
            EXPECT_EQ(got, Range("m", 3, 6));
        }
        EXPECT_TRUE(peer.Quiet(50ms));
    }
}

TEST_P(ServerHistoryTest, WithoutHistoryAJoinerReceivesOnlyWhatFollows)
{
    m_server.SeedHistory({"seeded"});
    StartWithHistory({0, 1 << 20});
    CPeer speaker = Join();
    Say(speaker, {"before"});
    CPeer late = Join();
    Say(speaker, {"after"});
    EXPECT_EQ(ReadUntil(late, "after", 3), Texts{"after"});
}

// The seed is what the first joiners receive; a replacement takes its place for those who join
// after it, followed by what the room relays after it, and nothing of before.
TEST_P(ServerHistoryTest, SeedThenReplacementAreWhatLaterJoinersReceiveFirst)
{
    m_server.SeedHistory({"s1", "s2", "s3"});
    StartWithHistory({4, 1 << 20});
    CPeer first = Join();
    EXPECT_EQ(ReadUntil(first, "s3", 10), (Texts{"s1", "s2", "s3"}));
    Say(first, {"a"});
    CPeer second = Join();
    EXPECT_EQ(ReadUntil(second, "a", 10), (Texts{"s1", "s2", "s3", "a"}));

    m_server.ReplaceHistory({"r0", "r1", "r2", "r3"});
    Say(first, {"b"});
    // With several threads, a joiner's own thread may not have written "b" yet when it joins:
    // then "b" comes live after r0..r3, the same stretch of the room.
    const Texts room{"r0", "r1", "r2", "r3", "b"};
    for (unsigned i = 0; i < Threads(); ++i) {
        CPeer late = Join();
        const Texts got = ReadUntil(late, "b", 10);
        if (Threads() == 1) {
            EXPECT_EQ(got, (Texts{"r1", "r2", "r3", "b"}));
        } else {
            EXPECT_EQ(Contiguous(got, room), "");
            EXPECT_GE(got.size(), 4u);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), "b");
        }
    }
}

// History goes out through the session's queue: a joiner whose history and live frames pass the
// queue bound is cut as any peer that does not read, and the room goes on.
TEST_P(ServerHistoryTest, AJoinerThatDoesNotReadIsCutAndTheRoomGoesOn)
{
    CChat::CLimits limits;
    limits.m_maxQueue = 1 << 20;
    StartWithHistory({1000, 16 << 20}, limits);
    CPeer speaker = Join();
    m_server.ReplaceHistory(Texts(128, std::string(64 * 1024, 'h')));
    CPeer stalled = CPeer::Connect(m_port);
    ASSERT_TRUE(stalled.Valid());
    stalled.ShrinkReceiveBuffer();
    ASSERT_TRUE(WaitFor([&] {
        for (const auto &event : m_server.Events(Kind::Accept))
            if (event.m_peerPort == stalled.LocalPort())
                return true;
        return false;
    }));
    // Its history fills its queue bound; what the room says next is far more than its kernel
    // buffers and that bound take together.
    Say(speaker, Texts(160, std::string(64 * 1024, 'l')));
    ASSERT_TRUE(WaitFor([&] {
        for (const auto &event : m_server.Events(Kind::Error))
            if (event.m_peerPort == stalled.LocalPort() &&
                event.m_error == boost::asio::error::no_buffer_space)
                return true;
        return false;
    }));
    EXPECT_EQ(stalled.WaitEnd(), CPeer::End::Reset);
    Say(speaker, {"still here"});
}

// A history larger than a joiner's queue bound would cut it before it could read: it gets the
// newest of the history that the bound holds, whole, and then the room.
TEST_P(ServerHistoryTest, AHistoryLargerThanTheQueueBoundGivesTheNewestThatFits)
{
    CChat::CLimits limits;
    limits.m_maxQueue = 1 << 20;
    StartWithHistory({1000, 16 << 20}, limits);
    CPeer speaker = Join();
    Texts past;
    for (int i = 0; i < 64; ++i)
        past.push_back(std::to_string(i) + ":" + std::string(64 * 1024, 'h'));
    m_server.ReplaceHistory(past);
    CPeer late = CPeer::Connect(m_port);
    ASSERT_TRUE(late.Valid());
    Say(speaker, {"after"});
    const Texts got = ReadUntil(late, "after", past.size() + 1);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "after");
    const Texts history(got.begin(), got.end() - 1);
    EXPECT_LT(history.size(), past.size());
    EXPECT_TRUE(
        std::equal(history.begin(), history.end(), past.end() - std::ptrdiff_t(history.size())))
        << "the newest of the history, unbroken";
    EXPECT_TRUE(late.Quiet(50ms));
}

// Senders flood numbered frames in bursts while peers join one after another at random moments.
// One peer reads from the start: its order is the room's. Every joiner's frames, history then
// live, must be one stretch of that order that ends with the room's last frame.
TEST_P(ServerHistoryTest, EveryJoinerReceivesOneUnbrokenStretchOfTheRoomsOrder)
{
    constexpr int kSenders = 3;
    constexpr int kPerSender = 3000;
    constexpr std::size_t kTotal = kSenders * kPerSender;
    constexpr int kJoiners = 24;
    constexpr std::size_t kLines = 40;
    StartWithHistory({kLines, 1 << 20});
    CPeer observer = Join();
    std::vector<CPeer> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(Join());

    std::atomic<std::size_t> sent{0};
    std::vector<std::thread> sending;
    for (int s = 0; s < kSenders; ++s) {
        sending.emplace_back([&, s] {
            std::mt19937 random(unsigned(s) + 1);
            for (int n = 0; n < kPerSender;) {
                Bytes burst;
                for (int b = 1 + int(random() % 12); b > 0 && n < kPerSender; --b, ++n) {
                    const Bytes frame = Frame(std::to_string(s) + ":" + std::to_string(n));
                    burst.insert(burst.end(), frame.begin(), frame.end());
                }
                if (!senders[std::size_t(s)].Send(burst))
                    return;
                sent += 1;
                if (random() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            }
        });
    }
    Texts order;
    std::thread observing([&] {
        while (order.size() < kTotal) {
            const auto payload = observer.ReadFrame(10s);
            if (!payload)
                break;
            order.push_back(Text(*payload));
        }
    });

    // The joins spread over the flood: each once the senders have sent so many bursts.
    std::mt19937 random(7);
    std::vector<std::size_t> moments;
    for (int i = 0; i < kJoiners; ++i)
        moments.push_back(random() % (kTotal / 8));
    std::sort(moments.begin(), moments.end());
    std::vector<CPeer> joiners;
    for (const std::size_t moment : moments) {
        WaitFor([&] { return sent >= moment; }, 10s);
        joiners.push_back(CPeer::Connect(m_port));
        ASSERT_TRUE(joiners.back().Valid());
    }
    for (auto &thread : sending)
        thread.join();
    observing.join();
    ASSERT_EQ(order.size(), kTotal);
    // Each sender's frames in the room's order as it sent them.
    std::map<std::string, int> next;
    for (const auto &text : order) {
        const auto colon = text.find(':');
        ASSERT_EQ(std::stoi(text.substr(colon + 1)), next[text.substr(0, colon)]++) << text;
    }

    for (std::size_t j = 0; j < joiners.size(); ++j) {
        const Texts got = ReadUntil(joiners[j], order.back(), kTotal + kLines);
        EXPECT_EQ(Contiguous(got, order), "") << "joiner " << j;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), order.back()) << "joiner " << j;
        const auto start =
            std::size_t(std::find(order.begin(), order.end(), got.front()) - order.begin());
        // Its history was the last kLines it was written, or all of them while there were fewer.
        EXPECT_TRUE(start == 0 || got.size() >= kLines) << "joiner " << j << " from " << start;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads,
                         ServerHistoryTest,
                         ::testing::Values(CSpread{1, 0}, CSpread{4, 0}, CSpread{4, 3}),
                         [](const auto &info) {
                             return std::to_string(info.param.m_threads) + "_threads_" +
                                    std::to_string(info.param.m_perThread) + "_each";
                         });

} // namespace
