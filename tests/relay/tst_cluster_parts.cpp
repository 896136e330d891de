// The parts of palaver-relay's cluster that stand on their own: the --cluster URL, the check of
// what the channel carries, and the adapter that drives hiredis from an io_context.

#include "cluster.h"
#include "clusteraddress.h"
#include "redis_server.h"
#include "redisasio.h"

#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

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

// Replies many times larger than what hiredis reads at once, and a command after the socket has
// been idle: the reactor tells of readiness by its changes, and neither brings one.
TEST(RedisAsio, ReadsLargeRepliesWholeAndWritesAfterAPause)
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
    redisAsyncContext *context = redisAsyncConnect("127.0.0.1", redis.Port());
    ASSERT_TRUE(context);
    ASSERT_TRUE(RedisAsio::Attach(io, context));
    struct CState
    {
        std::vector<std::size_t> m_lengths;
        bool m_disconnected = false;
    } state;
    context->data = &state;
    redisAsyncSetDisconnectCallback(context, [](const redisAsyncContext *c, int) {
        static_cast<CState *>(c->data)->m_disconnected = true;
    });
    const auto get = [&] {
        redisAsyncCommand(
            context,
            [](redisAsyncContext *, void *reply, void *data) {
                const auto *answer = static_cast<redisReply *>(reply);
                static_cast<CState *>(data)->m_lengths.push_back(
                    answer && answer->type == REDIS_REPLY_STRING ? answer->len : 0);
            },
            &state, "GET big");
    };
    const auto runUntil = [&io](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            io.run_for(10ms);
        return done();
    };
    get();
    get();
    ASSERT_TRUE(runUntil([&] { return state.m_lengths.size() == 2; }));
    EXPECT_EQ(state.m_lengths, (std::vector<std::size_t>{value.size(), value.size()}));
    io.run_for(50ms);
    get();
    ASSERT_TRUE(runUntil([&] { return state.m_lengths.size() == 3; }));
    EXPECT_EQ(state.m_lengths.back(), value.size());

    // Once hiredis has let go, nothing of the adapter waits: the context runs out of work.
    redisAsyncDisconnect(context);
    ASSERT_TRUE(runUntil([&] { return state.m_disconnected; }));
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
