// The parts of palaver-relay's cluster that stand on their own: the --cluster URL, the check of
// what the channel carries, the bounded reader of replies and the link to Redis on an io_context.

#include "cluster.h"
#include "clusteraddress.h"
#include "redis_server.h"
#include "redislink.h"

#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

TEST(ClusterUrl, TakesHostPortAndChannel)
{
    const struct
    {
        const char *m_url;
        const char *m_host;
        std::uint16_t m_port;
        const char *m_channel;
        const char *m_again; // Url()
    } rows[] = {
        {"redis://localhost/room", "localhost", 6379, "room", "redis://localhost:6379/room"},
        {"redis://10.0.0.7:7000/a/b", "10.0.0.7", 7000, "a/b", "redis://10.0.0.7:7000/a/b"},
        {"redis://[::1]:6380/r", "::1", 6380, "r", "redis://[::1]:6380/r"},
        {"redis://[fe80::1]/r", "fe80::1", 6379, "r", "redis://[fe80::1]:6379/r"},
        {"REDIS://Relay-1.example:65535/x", "Relay-1.example", 65535, "x",
         "redis://Relay-1.example:65535/x"},
    };
    for (const auto &row : rows) {
        std::string error;
        const auto address = ParseClusterUrl(row.m_url, error);
        ASSERT_TRUE(address) << row.m_url << ": " << error;
        EXPECT_EQ(address->m_host, row.m_host);
        EXPECT_EQ(address->m_port, row.m_port);
        EXPECT_EQ(address->m_channel, row.m_channel);
        EXPECT_EQ(address->Url(), row.m_again);
    }
}

TEST(ClusterRun, IsWholeFramesWithinTheBound)
{
    const auto text = [](const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); };
    const struct
    {
        std::string m_message;
        bool m_good;
    } rows[] = {
        {text(Frame("a")), true},
        {text(Frame("")), true},
        {text(Frame("one")) + text(Frame("")) + text(Frame(std::string(10, 'x'))), true},
        {"", false},
        {std::string("\x01\x00\x00", 3), false},
        {text(Frame("one")).substr(0, 6), false},
        {text(Frame(std::string(11, 'x'))), false},
        {text(Frame("one")) + std::string("\x00\x00", 2), false},
        {std::string("\xff\xff\xff\xff", 4) + "x", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(!CCluster::CheckRun(row.m_message.data(), row.m_message.size(), 10), row.m_good)
            << testing::PrintToString(row.m_message);
}

TEST(ClusterBounds, NoneWrapsWhateverTheLimits)
{
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
    const struct
    {
        std::size_t m_maxFrame;
        std::size_t m_maxQueue;
    } rows[] = {
        {16 << 20, 32 << 20}, {1, 1},         {kMost, 32 << 20}, {kMost - 3, 32 << 20},
        {0xffffffff, kMost},  {kMost, kMost},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::make_pair(row.m_maxFrame, row.m_maxQueue)));
        const auto bounds = CCluster::BoundsFor(row.m_maxFrame, row.m_maxQueue);
        // The longest frame a header can announce, and never more than asked for.
        EXPECT_EQ(bounds.m_maxFrame, std::min<std::size_t>(row.m_maxFrame, 0xffffffff));
        EXPECT_GE(bounds.m_maxBehind, row.m_maxQueue);
        EXPECT_GE(bounds.m_maxBacklog, 4 * (bounds.m_maxFrame + 4));
        EXPECT_GE(CCluster::MaxMessageReply(bounds), bounds.m_maxFrame + 4 + 64 * 1024);
    }
}

// What the reader makes of bytes fed in pieces: a whole reply, however it is cut up, or a
// failure as soon as what it holds of one reply would pass its bound, before the rest comes.
TEST(RespReader, GivesWholeRepliesAndFailsPastItsBound)
{
    const std::string message = "*3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$5\r\nhello\r\n";
    const std::string big(1 << 20, 'b');
    const std::string bigMessage = "*3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$" +
                                   std::to_string(big.size()) + "\r\n" + big + "\r\n";
    std::string nested;
    for (int i = 0; i < 6; ++i)
        nested += "*3\r\n:1\r\n:2\r\n";
    nested += ":3\r\n";
    const struct
    {
        const char *m_what;
        std::string m_bytes;
        std::size_t m_chunk;
        std::size_t m_maxBytes;
        bool m_whole;
    } rows[] = {
        {"a message byte by byte", message, 1, 1024, true},
        {"an integer", ":42\r\n", 16, 1024, true},
        {"an error", "-NOPERM no\r\n", 16, 1024, true},
        {"a 1 MiB message within a bound made for it", bigMessage, 16 * 1024, (1 << 20) + 64 * 1024,
         true},
        {"a 1 MiB message past the bound", bigMessage, 16 * 1024, 512 * 1024, false},
        {"a bulk of 1 GiB", "$1073741824\r\n" + std::string(4 << 20, 'x'), 64 * 1024, 1 << 20,
         false},
        {"an endless status line", "+" + std::string(4 << 20, 'x'), 64 * 1024, 1 << 20, false},
        {"an array too long to be ours", "*17\r\n" + std::string(17 * 4, ':'), 64, 1 << 20, false},
        {"an array of 2^31-1", "*2147483647\r\n:1\r\n", 64, 1 << 20, false},
        {"an array of negative size", "*-5\r\n", 64, 1 << 20, false},
        {"arrays within arrays past the elements' bound", nested, 64, 1 << 20, false},
        {"no reply at all", "?\r\n", 64, 1 << 20, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.m_what);
        CRespReader reader(row.m_maxBytes, CRedisLink::kMaxElements);
        std::unique_ptr<CRedisReply> reply;
        auto result = CRespReader::Result::More;
        std::size_t fed = 0;
        while (result == CRespReader::Result::More && fed < row.m_bytes.size()) {
            const std::size_t size = std::min(row.m_chunk, row.m_bytes.size() - fed);
            if (!reader.Feed(row.m_bytes.data() + fed, size)) {
                result = CRespReader::Result::Failed;
                break;
            }
            fed += size;
            result = reader.Next(reply);
        }
        EXPECT_EQ(result, row.m_whole ? CRespReader::Result::Reply : CRespReader::Result::Failed)
            << reader.Why();
        EXPECT_LE(fed, row.m_maxBytes + row.m_chunk);
        if (row.m_whole)
            EXPECT_EQ(fed, row.m_bytes.size());
        else
            EXPECT_FALSE(reader.Why().empty());
    }
    // Two replies in one read, the first one's end with the second: both come, one by one.
    CRespReader reader((1 << 20) + 64 * 1024, CRedisLink::kMaxElements);
    ASSERT_TRUE(reader.Feed(bigMessage.data(), bigMessage.size() - 1));
    std::unique_ptr<CRedisReply> reply;
    EXPECT_EQ(reader.Next(reply), CRespReader::Result::More);
    const std::string rest = "\n" + message;
    ASSERT_TRUE(reader.Feed(rest.data(), rest.size()));
    ASSERT_EQ(reader.Next(reply), CRespReader::Result::Reply);
    ASSERT_TRUE(reply->IsPush("message", 3));
    EXPECT_EQ(reply->m_elements[2]->m_text, big);
    ASSERT_EQ(reader.Next(reply), CRespReader::Result::Reply);
    ASSERT_TRUE(reply->IsPush("message", 3));
    EXPECT_EQ(reply->m_elements[2]->m_text, "hello");
    EXPECT_EQ(reader.Next(reply), CRespReader::Result::More);
}

// Replies many times larger than one read, a command after the socket has been idle, and a
// reply over the link's bound, which fails the link instead of being read to its end.
TEST(RedisLink, ReadsLargeRepliesWholeAndFailsPastItsBound)
{
    if (!CRedisServer::Available())
        GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
    CRedisServer redis;
    ASSERT_NE(redis.Port(), 0) << redis.Failure();
    const std::string value(1 << 20, 'v');
    {
        CRespClient client(redis.Port());
        ASSERT_EQ(client.Call({"SET", "big", value}).m_text, "OK");
    }

    boost::asio::io_context io;
    const auto runUntil = [&io](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_for(10ms);
        return done();
    };
    std::vector<std::size_t> lengths;
    std::string failure;
    const auto link = [&](std::size_t maxReply) {
        return std::make_shared<CRedisLink>(
            io, maxReply,
            CRedisLink::CHooks{{},
                               [&](const CRedisReply &reply) {
                                   lengths.push_back(reply.m_type == CRedisReply::Type::String
                                                         ? reply.m_text.size()
                                                         : 0);
                               },
                               [&](const std::string &why) { failure = why; }});
    };
    auto roomy = link(value.size() + 64 * 1024);
    roomy->Connect("127.0.0.1", redis.Port());
    roomy->Send({"GET", "big"});
    roomy->Send({"GET", "big"});
    ASSERT_TRUE(runUntil([&] { return lengths.size() == 2; })) << failure;
    EXPECT_EQ(lengths, (std::vector<std::size_t>{value.size(), value.size()}));
    io.run_for(50ms);
    auto payload = boost::make_shared<std::vector<char>>(value.begin(), value.end());
    roomy->Send({"SET", "again"}, payload);
    roomy->Send({"STRLEN", "again"});
    ASSERT_TRUE(runUntil([&] { return lengths.size() == 4; })) << failure;
    EXPECT_TRUE(failure.empty()) << failure;
    roomy->Close();
    roomy.reset();

    lengths.clear();
    auto tight = link(64 * 1024);
    tight->Connect("127.0.0.1", redis.Port());
    tight->Send({"GET", "big"});
    ASSERT_TRUE(runUntil([&] { return !failure.empty(); }));
    EXPECT_EQ(failure, "Redis sent a reply over 65536 bytes");
    EXPECT_TRUE(lengths.empty());
    tight.reset();
    // Nothing of the links waits any more: the context runs out of work.
    io.restart();
    io.run_for(2s);
    EXPECT_TRUE(io.stopped());
}

// Runs the relay has not sent on yet count against the cluster: past the bound the subscribed
// connection is cut (the clients are not), and the cluster comes back once they are let go.
TEST(ClusterBounds, ASubscriberWhoseRunsAreHeldIsCutAndComesBack)
{
    if (!CRedisServer::Available())
        GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
    CRedisServer redis;
    ASSERT_NE(redis.Port(), 0) << redis.Failure();
    std::mutex mutex;
    std::vector<CCluster::CRun> held;
    std::vector<std::string> states;
    CCluster::CHooks hooks;
    hooks.m_deliver = [&](CCluster::CRun run) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(run));
    };
    hooks.m_state = [&](bool up, const std::string &why) {
        std::lock_guard lock(mutex);
        states.push_back(up ? "up" : "down: " + why);
    };
    hooks.m_warn = [](const std::string &) {};
    CCluster::CBounds bounds;
    bounds.m_maxFrame = 1000;
    bounds.m_maxBehind = 1000;
    CRelayCounters counters;
    CCluster cluster({"127.0.0.1", redis.Port(), "room"}, bounds, counters, hooks);
    cluster.Start();
    const auto statesAre = [&](std::vector<std::string> wanted) {
        return WaitFor(
            [&] {
                std::lock_guard lock(mutex);
                return states == wanted;
            },
            10s);
    };
    ASSERT_TRUE(statesAre({"up"}));

    CRespClient publisher(redis.Port());
    const Bytes frame = Frame(std::string(296, 'x'));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(
            publisher.Call({"PUBLISH", "room", std::string(frame.begin(), frame.end())}).m_text,
            "1");
    // Three runs of 300 bytes fit in 1000; the fourth does not and is dropped with the cut.
    ASSERT_TRUE(statesAre({"up", "down: the clients are 900 bytes behind the channel"}));
    EXPECT_FALSE(cluster.Up());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(held.size(), 3u);
        held.clear();
    }
    ASSERT_TRUE(statesAre({"up", "down: the clients are 900 bytes behind the channel", "up"}));
    EXPECT_EQ(counters.m_runsReceived.load(), 3u);
    EXPECT_EQ(counters.m_clusterReconnects.load(), 1u);
    cluster.Stop();
}

} // namespace
