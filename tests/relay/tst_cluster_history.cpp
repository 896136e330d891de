// The cluster's history in Redis (--cluster with --history): the tagged messages and the read
// on their own, then clusters on a redis-server of the test's own: what they hand the server's
// history and deliver, in which order, across reconnections under a flood and across restarts.

#include "cluster.h"
#include "clusterhistory.h"
#include "redis_server.h"
#include "redislink.h"

#include "chat/frame.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;

std::string FrameText(const std::string &payload)
{
    const Bytes frame = Frame(payload);
    return std::string(frame.begin(), frame.end());
}

std::string Bulk(const std::string &text)
{
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// The reply that text holds, parsed as the links parse it.
std::unique_ptr<CRedisReply> ReplyOf(const std::string &text)
{
    CRespReader reader(1 << 20, 1024);
    std::unique_ptr<CRedisReply> reply;
    if (!reader.Feed(text.data(), text.size()) || reader.Next(reply) != CRespReader::Result::Reply)
        ADD_FAILURE() << "no reply in " << testing::PrintToString(text);
    return reply;
}

TEST(ClusterHistory, TaggedMessagesCarryTheirRunsId)
{
    const std::string run = FrameText("hello");
    const struct
    {
        std::string m_message;
        std::optional<std::string> m_id; // the id read, if it is a tagged run
    } rows[] = {
        {ClusterHistory::Tag({1797714762223, 0}, run), "1797714762223-0"},
        {ClusterHistory::Tag({1, 18446744073709551615ull}, run), "1-18446744073709551615"},
        {run, std::nullopt},
        {std::string(4, '\xff'), std::nullopt},
        {std::string(4, '\xff') + char(3) + "1-", std::nullopt},
        {std::string(4, '\xff') + char(3) + "1-x" + run, std::nullopt},
        {std::string(4, '\xff') + char(4) + "01-1" + run, std::nullopt},
        {std::string(4, '\xff') + char(2) + "-1" + run, std::nullopt},
        {std::string(4, '\xff') + char(3) + "1+1" + run, std::nullopt},
        {std::string(4, '\xff') + char(42) + "1-" + std::string(40, '1') + run, std::nullopt},
        {std::string(4, '\xff') + char(22) + "1-18446744073709551616" + run, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.m_message));
        const auto tagged = ClusterHistory::Untag(row.m_message);
        ASSERT_EQ(tagged.has_value(), row.m_id.has_value());
        if (tagged) {
            EXPECT_EQ(tagged->m_id.Text(), *row.m_id);
            EXPECT_EQ(tagged->m_run, run);
        }
    }
    // Ids order by their milliseconds, then by their sequence, as numbers.
    EXPECT_LT(*CStreamId::Parse("9-5"), *CStreamId::Parse("10-0"));
    EXPECT_LT(*CStreamId::Parse("10-9"), *CStreamId::Parse("10-10"));
    // A relay without --history drops a tagged message as no run of whole frames.
    const std::string tagged = ClusterHistory::Tag({5, 0}, run);
    EXPECT_TRUE(CCluster::CheckRun(tagged.data(), tagged.size(), 0xffffffff));
}

// The read's answer: runs newest first; what the server gets is the newest N messages within B
// bytes, oldest first, each with its run's id; any other shape is refused.
TEST(ClusterHistory, TheReadGivesTheNewestMessagesWithinTheLimits)
{
    const std::string run3 = FrameText("a") + FrameText("bb") + FrameText("ccc");
    const std::string run2 = FrameText("dddd") + FrameText("e");
    const std::string two = "*4\r\n" + Bulk("7-1") + Bulk(run2) + Bulk("7-0") + Bulk(run3);
    using CRuns = std::vector<std::pair<std::string, std::vector<std::string>>>;
    const struct
    {
        const char *m_what;
        std::string m_answer;
        std::size_t m_lines;
        std::size_t m_bytes;
        std::optional<CRuns> m_runs; // none: refused
        std::size_t m_dropped = 0;
    } rows[] = {
        {"an empty stream", "*0\r\n", 5, 100, CRuns{}},
        {"all of two runs", two, 5, 100,
         CRuns{{"7-0", {"a", "bb", "ccc"}}, {"7-1", {"dddd", "e"}}}},
        {"the newest four", two, 4, 100, CRuns{{"7-0", {"bb", "ccc"}}, {"7-1", {"dddd", "e"}}}},
        {"the newest two", two, 2, 100, CRuns{{"7-1", {"dddd", "e"}}}},
        {"within 8 bytes", two, 5, 8, CRuns{{"7-0", {"ccc"}}, {"7-1", {"dddd", "e"}}}},
        {"within 4 bytes", two, 5, 4, CRuns{{"7-1", {"e"}}}},
        {"a run over --max-frame left out",
         "*4\r\n" + Bulk("7-1") + Bulk(run2) + Bulk("7-0") + Bulk(FrameText(std::string(99, 'x'))),
         5, 1000, CRuns{{"7-1", {"dddd", "e"}}}, 1},
        {"a run cut short left out", "*2\r\n" + Bulk("7-1") + Bulk(run2.substr(0, 6)), 5, 100,
         CRuns{}, 1},
        {"a number", ":1\r\n", 5, 100, std::nullopt},
        {"an odd list", "*1\r\n" + Bulk("7-1"), 5, 100, std::nullopt},
        {"a number for a run", "*2\r\n" + Bulk("7-1") + ":1\r\n", 5, 100, std::nullopt},
        {"a bad id", "*2\r\n" + Bulk("7") + Bulk(run2), 5, 100, std::nullopt},
        {"oldest first", "*4\r\n" + Bulk("7-0") + Bulk(run3) + Bulk("7-1") + Bulk(run2), 5, 100,
         std::nullopt},
        {"one id twice", "*4\r\n" + Bulk("7-1") + Bulk(run3) + Bulk("7-1") + Bulk(run2), 5, 100,
         std::nullopt},
        {"more runs than messages", two, 1, 100, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.m_what);
        const auto reply = ReplyOf(row.m_answer);
        ASSERT_TRUE(reply);
        std::string error;
        const auto read = ClusterHistory::ReadAnswer(*reply, {row.m_lines, row.m_bytes}, 50, error);
        ASSERT_EQ(read.has_value(), row.m_runs.has_value()) << error;
        if (!read)
            continue;
        CRuns runs;
        for (const auto &run : read->m_runs)
            runs.emplace_back(run.m_id.Text(), run.m_payloads);
        EXPECT_EQ(runs, *row.m_runs);
        EXPECT_EQ(read->m_dropped, row.m_dropped);
    }
}

// What a cluster with a history hands on, in order.
class CRecorder
{
public:
    struct CEvent
    {
        bool m_replace = false;              // ReplaceHistory, else a delivered run
        std::vector<std::string> m_payloads; // the messages of either
    };

    CCluster::CHooks Hooks()
    {
        CCluster::CHooks hooks;
        hooks.m_deliver = [this](CCluster::CRun run) {
            CEvent event;
            for (std::size_t at = 0; at < run->size();) {
                const std::size_t length = CChat::ReadFrameLength(run->data() + at);
                event.m_payloads.emplace_back(run->data() + at + 4, length);
                at += 4 + length;
            }
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        };
        hooks.m_replaceHistory = [this](std::vector<std::string> payloads) {
            std::lock_guard lock(m_mutex);
            m_events.push_back({true, std::move(payloads)});
        };
        hooks.m_state = [this](bool up, const std::string &why) {
            std::lock_guard lock(m_mutex);
            m_states.push_back(up ? "up" : "down: " + why);
        };
        hooks.m_warn = [this](const std::string &line) {
            std::lock_guard lock(m_mutex);
            m_warnings.push_back(line);
        };
        return hooks;
    }

    std::vector<CEvent> Events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t Replaces() const
    {
        std::lock_guard lock(m_mutex);
        return std::size_t(std::count_if(m_events.begin(), m_events.end(),
                                         [](const CEvent &event) { return event.m_replace; }));
    }
    std::vector<std::string> States() const
    {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    std::vector<std::string> Warnings() const
    {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }
    /// The last message delivered, if any.
    std::optional<std::string> LastDelivered() const
    {
        std::lock_guard lock(m_mutex);
        for (auto event = m_events.rbegin(); event != m_events.rend(); ++event)
            if (!event->m_replace && !event->m_payloads.empty())
                return event->m_payloads.back();
        return std::nullopt;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CEvent> m_events;
    std::vector<std::string> m_states;
    std::vector<std::string> m_warnings;
};

class ClusterHistoryOnRedis : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CRedisServer::Available())
            GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
        m_redis = std::make_unique<CRedisServer>();
        ASSERT_NE(m_redis->Port(), 0) << "redis-server did not answer: " << m_redis->Failure();
    }

    std::unique_ptr<CCluster> StartCluster(CRecorder &recorder, std::size_t lines)
    {
        auto cluster = std::make_unique<CCluster>(
            CClusterAddress{"127.0.0.1", m_redis->Port(), "room"}, CCluster::CBounds{}, m_counters,
            recorder.Hooks(), CChat::CHistoryLimits{lines, 16 << 20});
        cluster->Start();
        EXPECT_TRUE(WaitFor([&] { return !recorder.States().empty(); }, 10s));
        EXPECT_EQ(recorder.States(), std::vector<std::string>{"up"});
        return cluster;
    }

    // What Redis holds of the room: the stream's entries, and as many items in its index.
    std::size_t StreamLength()
    {
        CRespClient client(m_redis->Port());
        const std::string entries = client.Call({"XLEN", "room:history"}).m_text;
        EXPECT_EQ(client.Call({"LLEN", "room:history:index"}).m_text, entries);
        return std::stoul(entries);
    }

    std::unique_ptr<CRedisServer> m_redis;
    CRelayCounters m_counters;
};

CCluster::CRun RunOf(const std::vector<std::string> &payloads)
{
    auto run = boost::make_shared<std::vector<char>>();
    for (const auto &payload : payloads)
        CChat::AppendFrame(*run, payload.data(), payload.size());
    return run;
}

// What one relay said is the past of a relay that starts later, also once the first has gone:
// the newest N messages exactly, however many runs they came in, and the stream holds no more
// runs than those take.
TEST_F(ClusterHistoryOnRedis, ARelayStartedLaterGetsTheLastNMessagesAsItsHistory)
{
    CRecorder first;
    auto a = StartCluster(first, 5);
    // Runs of 1, 2 and 3 messages: 0; 1 2; 3 4 5; 6; 7 8; 9 10 11.
    int next = 0;
    for (int i = 0; i < 6; ++i) {
        std::vector<std::string> payloads;
        for (int k = 0; k <= i % 3; ++k)
            payloads.push_back(std::to_string(next++));
        ASSERT_TRUE(a->Publish(RunOf(payloads)));
    }
    ASSERT_TRUE(WaitFor([&] { return first.LastDelivered() == "11"; }, 10s));
    // At start the stream was empty; every run came back through the channel after it.
    const auto events = first.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.front().m_replace);
    EXPECT_TRUE(events.front().m_payloads.empty());
    a->Stop();
    // 9 10 11 and 7 8 hold the last five.
    EXPECT_EQ(StreamLength(), 2u);

    CRecorder second;
    auto b = StartCluster(second, 5);
    const auto later = second.Events();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(later[0].m_replace);
    EXPECT_EQ(later[0].m_payloads, (std::vector<std::string>{"7", "8", "9", "10", "11"}));
    b->Stop();
}

// A flood goes on while the relay's subscription is cut again and again: after each reconnection
// the history it hands the server, then every run it delivers, are one stretch of the room's
// order, without a gap or a repeat; and what it delivers to clients that stay is one stretch too,
// the runs published while it was away included.
TEST_F(ClusterHistoryOnRedis, NeitherAGapNorARepeatAcrossReconnectionsUnderAFlood)
{
    // Paced so that what a cut misses stays well within the history.
    constexpr std::size_t kLines = 3000;
    constexpr auto kPace = 1ms;
    CRecorder recorder;
    auto cluster = StartCluster(recorder, kLines);

    // The flood: numbered messages in runs of one to three, published as the relays do.
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::string failure;
    std::thread flood([&] {
        CRespClient client(m_redis->Port());
        const auto loaded = client.Call({"SCRIPT", "LOAD", ClusterHistory::kPublishScript});
        if (loaded.m_type != '$') {
            failure = "SCRIPT LOAD: " + loaded.m_text;
            return;
        }
        for (int run = 0; !stop && published < 200000; ++run) {
            std::string frames;
            const int count = 1 + run % 3;
            std::size_t bytes = 0;
            for (int k = 0; k < count; ++k) {
                const std::string payload = std::to_string(published + k);
                frames += FrameText(payload);
                bytes += payload.size();
            }
            const auto reply =
                client.Call({"EVALSHA", loaded.m_text, "2", "room:history", "room:history:index",
                             "room", std::to_string(count), std::to_string(bytes),
                             std::to_string(kLines), "16777216", frames});
            if (reply.m_type != '$') {
                failure = "EVALSHA: " + reply.m_text;
                return;
            }
            published += count;
            std::this_thread::sleep_for(kPace);
        }
    });

    constexpr std::size_t kCuts = 6;
    for (std::size_t cut = 0; cut < kCuts; ++cut) {
        // Some runs first, then the subscription goes; the relay reads the history again.
        const int before = published;
        ASSERT_TRUE(WaitFor([&] { return published > before + 1500; }, 20s)) << failure;
        CRespClient control(m_redis->Port());
        EXPECT_EQ(control.Call({"CLIENT", "KILL", "TYPE", "pubsub"}).m_text, "1");
        ASSERT_TRUE(WaitFor(
            [&] { return recorder.Replaces() >= cut + 2 && recorder.States().back() == "up"; },
            10s))
            << "no reconnection after cut " << cut;
    }
    stop = true;
    flood.join();
    ASSERT_TRUE(failure.empty()) << failure;
    const std::string last = std::to_string(published - 1);
    ASSERT_TRUE(WaitFor([&] { return recorder.LastDelivered() == last; }, 10s));
    cluster->Stop();

    const auto events = recorder.Events();
    // After each replace: its history and every later delivery count on one by one.
    for (std::size_t r = 0; r < events.size(); ++r) {
        if (!events[r].m_replace)
            continue;
        SCOPED_TRACE("history " + std::to_string(r));
        EXPECT_LE(events[r].m_payloads.size(), kLines);
        std::optional<long> previous;
        bool contiguous = true;
        for (std::size_t e = r; e < events.size() && contiguous; ++e) {
            if (events[e].m_replace && e != r)
                break;
            for (const auto &payload : events[e].m_payloads) {
                const long number = std::stol(payload);
                if (previous && number != *previous + 1) {
                    ADD_FAILURE() << number << " after " << *previous << " in event " << e;
                    contiguous = false;
                    break;
                }
                previous = number;
            }
        }
    }
    // The deliveries alone, to a client there all along: from the first message to the last,
    // as no cut missed more than the history holds.
    long expected = 0;
    for (const auto &event : events)
        if (!event.m_replace)
            for (const auto &payload : event.m_payloads) {
                ASSERT_EQ(std::stol(payload), expected) << "a client there all along";
                ++expected;
            }
    EXPECT_EQ(expected, published);

    // And a relay that starts now gets the last N of them.
    CRecorder late;
    auto again = StartCluster(late, kLines);
    const auto history = late.Events();
    ASSERT_EQ(history.size(), 1u);
    ASSERT_EQ(history[0].m_payloads.size(), kLines);
    EXPECT_EQ(history[0].m_payloads.front(), std::to_string(published - int(kLines)));
    EXPECT_EQ(history[0].m_payloads.back(), last);
    again->Stop();
}

} // namespace
