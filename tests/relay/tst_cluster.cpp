// palaver-relay --cluster end to end: relays that share one room through a redis-server of the
// test's own, that stay a room of their own while it is away and join again once it is back,
// and that let neither an oversized frame onto the channel nor a hostile message off it.

#include "http_get.h"
#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

const std::regex kUp("palaver-relay: cluster up on redis://127\\.0\\.0\\.1:[0-9]+/room");
const std::regex kBack("palaver-relay: cluster back up on redis://127\\.0\\.0\\.1:[0-9]+/room");
const std::regex kDown("palaver-relay: cluster down on redis://127\\.0\\.0\\.1:[0-9]+/room: .+");
const std::regex kAcceptEvent("#[0-9]+ 127\\.0\\.0\\.1:[0-9]+ *>Accept");

// One relay of the cluster, with the port its clients connect to.
struct CNode
{
    std::unique_ptr<CRelayProcess> m_process;
    std::uint16_t m_port = 0;
    std::uint16_t m_monitor = 0;
};

class RelayCluster : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!CRedisServer::Available())
            GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
        m_redis = std::make_unique<CRedisServer>();
        ASSERT_NE(m_redis->Port(), 0) << "redis-server did not answer: " << m_redis->Failure();
    }

    // A relay on the test's channel, once it listens and its cluster is up; events on stdout.
    CNode StartNode(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--port", "0",      "--listen",  "127.0.0.1",
                                      "--log",  "events", "--cluster", m_redis->Url("room")};
        const bool monitor = std::find(extra.begin(), extra.end(), "--monitor") != extra.end();
        args.insert(args.end(), extra.begin(), extra.end());
        CNode node{std::make_unique<CRelayProcess>(args)};
        // The cluster's thread may tell of the cluster before the I/O thread of its listening.
        const std::regex listening(
            "palaver-relay: (monitor )?listening on 127\\.0\\.0\\.1:([0-9]+)");
        bool up = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(up && node.m_port && (!monitor || node.m_monitor)) &&
               std::chrono::steady_clock::now() < deadline) {
            const auto line = node.m_process->Err().Next();
            std::smatch match;
            if (!line)
                break;
            if (std::regex_match(*line, kUp))
                up = true;
            else if (std::regex_match(*line, match, listening))
                (match[1].matched ? node.m_monitor : node.m_port) =
                    std::uint16_t(std::stoi(match[2]));
        }
        EXPECT_TRUE(up);
        EXPECT_NE(node.m_port, 0);
        EXPECT_TRUE(node.m_process->Out().Until("Cluster up"));
        return node;
    }

    // A client of node, once the relay has accepted it: from then on it gets every frame.
    static CPeer Join(CNode &node)
    {
        CPeer peer = CPeer::Connect(node.m_port);
        EXPECT_TRUE(node.m_process->Out().Until(kAcceptEvent));
        return peer;
    }

    std::unique_ptr<CRedisServer> m_redis;
};

TEST_F(RelayCluster, EveryClientOfEveryRelayGetsEveryFrameOnceInOneOrder)
{
    constexpr int kRelays = 3, kClientsEach = 2, kFramesEach = 40;
    std::vector<CNode> nodes;
    for (int i = 0; i < kRelays; ++i)
        nodes.push_back(StartNode());
    std::vector<CPeer> clients;
    for (auto &node : nodes)
        for (int j = 0; j < kClientsEach; ++j)
            clients.push_back(Join(node));

    // All send at once, interleaved, so that the runs of the relays cross on the channel.
    for (int k = 0; k < kFramesEach; ++k)
        for (std::size_t c = 0; c < clients.size(); ++c)
            ASSERT_TRUE(clients[c].Send(Frame(std::to_string(c) + ":" + std::to_string(k))));

    const std::size_t total = clients.size() * kFramesEach;
    std::vector<std::vector<std::string>> got(clients.size());
    for (std::size_t c = 0; c < clients.size(); ++c) {
        while (got[c].size() < total) {
            const auto frame = clients[c].ReadFrame();
            ASSERT_TRUE(frame) << "client " << c << " has " << got[c].size() << " of " << total;
            got[c].emplace_back(frame->begin(), frame->end());
        }
        EXPECT_TRUE(clients[c].Quiet(100ms)) << "client " << c << " got more than every frame";
    }
    // Once each, each sender's in its order, and the same order for everybody.
    const std::set<std::string> distinct(got[0].begin(), got[0].end());
    EXPECT_EQ(distinct.size(), total);
    std::map<std::string, int> next;
    for (const std::string &frame : got[0]) {
        const auto colon = frame.find(':');
        EXPECT_EQ(std::stoi(frame.substr(colon + 1)), next[frame.substr(0, colon)]++) << frame;
    }
    for (std::size_t c = 1; c < clients.size(); ++c)
        EXPECT_EQ(got[c], got[0]) << "client " << c;
    for (auto &node : nodes)
        EXPECT_EQ(node.m_process->Stop(), 0);
}

TEST_F(RelayCluster, ARelayWithoutRedisIsARoomOfItsOwnUntilRedisIsBack)
{
    CNode a = StartNode({"--monitor", "127.0.0.1:0"});
    CNode b = StartNode();
    CPeer a1 = Join(a), a2 = Join(a), b1 = Join(b);
    // Each frame is read by those named, and nobody else gets anything.
    const auto relayed = [&](CPeer &from, const std::string &text, const std::vector<CPeer *> &to) {
        if (!from.Send(Frame(text)))
            return false;
        for (CPeer *peer : to) {
            const auto frame = peer->ReadFrame();
            if (!frame || *frame != ToBytes(text))
                return false;
        }
        for (CPeer *peer : {&a1, &a2, &b1})
            if (!peer->Quiet(200ms))
                return false;
        return true;
    };
    EXPECT_TRUE(relayed(a1, "through redis", {&a1, &a2, &b1}));

    m_redis->Stop();
    for (CNode *node : {&a, &b}) {
        EXPECT_TRUE(node->m_process->Err().Until(kDown));
        EXPECT_TRUE(node->m_process->Out().Until(std::regex("Cluster down: .+")));
    }
    EXPECT_NE(Get(a.m_monitor, "/varz").m_body.find("\"state\": \"down\""), std::string::npos);
    EXPECT_TRUE(relayed(a1, "a alone", {&a1, &a2}));
    EXPECT_TRUE(relayed(b1, "b alone", {&b1}));

    ASSERT_TRUE(m_redis->Start()) << m_redis->Failure();
    for (CNode *node : {&a, &b}) {
        EXPECT_TRUE(node->m_process->Err().Until(kBack, nullptr, 15s));
        EXPECT_TRUE(node->m_process->Out().Until("Cluster up"));
    }
    EXPECT_TRUE(relayed(b1, "together again", {&a1, &a2, &b1}));
    const std::string varz = Get(a.m_monitor, "/varz").m_body;
    EXPECT_NE(varz.find("\"state\": \"up\""), std::string::npos) << varz;
    EXPECT_GE(JsonNumber(varz, "reconnects"), 1) << varz;
    EXPECT_EQ(JsonNumber(varz, "runs_published"), 1) << varz;
    EXPECT_EQ(JsonNumber(varz, "runs_received"), 2) << varz;
    EXPECT_EQ(a.m_process->Stop(), 0);
    EXPECT_EQ(b.m_process->Stop(), 0);
}

TEST_F(RelayCluster, ARedisThatAnswersNothingIsCutAndTheClientsStay)
{
    CNode node = StartNode();
    CPeer a = Join(node), b = Join(node);
    m_redis->Signal(SIGSTOP);
    // In flight while Redis hangs: lost, or late if Redis reads it from the closed connection
    // once it runs again; nobody is cut or kept waiting for it.
    ASSERT_TRUE(a.Send(Frame("into the void")));
    EXPECT_TRUE(node.m_process->Err().Until(
        std::regex(".*cluster down on .*: Redis takes no publishes; .*"), nullptr, 15s));
    ASSERT_TRUE(a.Send(Frame("local")));
    for (CPeer *peer : {&a, &b}) {
        const auto frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, ToBytes("local"));
    }
    m_redis->Signal(SIGCONT);
    EXPECT_TRUE(node.m_process->Err().Until(kBack, nullptr, 20s));
    ASSERT_TRUE(b.Send(Frame("through redis again")));
    for (CPeer *peer : {&a, &b}) {
        auto frame = peer->ReadFrame();
        if (frame && *frame == ToBytes("into the void"))
            frame = peer->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, ToBytes("through redis again"));
    }
    EXPECT_EQ(node.m_process->Stop(), 0);
}

TEST_F(RelayCluster, AFrameOverMaxFrameNeverReachesTheChannel)
{
    CNode node = StartNode({"--max-frame", "100"});
    CRespClient subscriber(m_redis->Port());
    const CRespReply subscribed = subscriber.Call({"SUBSCRIBE", "room"});
    ASSERT_EQ(subscribed.m_items.size(), 3u);
    EXPECT_EQ(subscribed.m_items[0].m_text, "subscribe");

    CPeer over = Join(node), fits = Join(node);
    // 101 bytes announced and sent: the relay cuts the sender before any of it is a frame.
    Bytes oversized = Frame(std::string(101, 'o'));
    ASSERT_TRUE(over.Send(oversized));
    EXPECT_NE(over.WaitEnd(), CPeer::End::Open);
    ASSERT_TRUE(fits.Send(Frame(std::string(100, 'f'))));

    const CRespReply message = subscriber.Read();
    ASSERT_EQ(message.m_items.size(), 3u);
    EXPECT_EQ(message.m_items[0].m_text, "message");
    const Bytes wanted = Frame(std::string(100, 'f'));
    EXPECT_EQ(message.m_items[2].m_text, std::string(wanted.begin(), wanted.end()));
    EXPECT_TRUE(subscriber.Quiet(200ms));
    EXPECT_EQ(node.m_process->Stop(), 0);
}

TEST_F(RelayCluster, AHostileMessageOnTheChannelIsDroppedAndTheClientsStay)
{
    CNode node = StartNode({"--max-frame", "100", "--monitor", "127.0.0.1:0"});
    CPeer client = Join(node);
    CRespClient publisher(m_redis->Port());
    const auto text = [](const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); };
    const struct
    {
        const char *m_what;
        std::string m_message;
    } rows[] = {
        {"empty", ""},
        {"garbage", "garbage that is no frame"},
        {"a header cut short", std::string("\x05\x00", 2)},
        {"a frame cut short", text(Frame("twelve bytes")).substr(0, 10)},
        {"a frame over --max-frame", text(Frame(std::string(101, 'x')))},
        {"an oversize length", std::string("\xff\xff\xff\xff", 4)},
        {"bytes after the last frame", text(Frame("ok")) + "x"},
    };
    for (const auto &row : rows) {
        const CRespReply receivers = publisher.Call({"PUBLISH", "room", row.m_message});
        EXPECT_EQ(receivers.m_type, ':') << row.m_what;
        EXPECT_EQ(receivers.m_text, "1") << row.m_what;
    }
    EXPECT_EQ(publisher.Call({"PUBLISH", "room", text(Frame("after"))}).m_text, "1");

    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ToBytes("after"));
    EXPECT_TRUE(client.Quiet(100ms));
    // One line for the first; the rest are counted, not said, within the next seconds.
    EXPECT_TRUE(node.m_process->Err().Until(
        "palaver-relay: dropped a message from the cluster channel: an empty message"));
    EXPECT_TRUE(client.Send(Frame("still here")));
    const auto echoed = client.ReadFrame();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, ToBytes("still here"));
    const std::string varz = Get(node.m_monitor, "/varz").m_body;
    EXPECT_EQ(JsonNumber(varz, "bad_messages"), long(std::size(rows))) << varz;
    EXPECT_NE(Get(node.m_monitor, "/metrics")
                  .m_body.find("palaver_relay_cluster_bad_messages_total " +
                               std::to_string(std::size(rows))),
              std::string::npos);
    EXPECT_EQ(node.m_process->Stop(), 0);
    EXPECT_EQ(node.m_process->Err().Rest().find("dropped a message"), std::string::npos);
}

// The bounds the cluster derives from --max-frame do not wrap, however large it is: a frame
// larger than a run crosses the channel to the clients of another relay.
TEST_F(RelayCluster, ALargeFrameCrossesWhateverTheMaxFrame)
{
    for (const char *maxFrame : {"18446744073709551615", "18446744073709551612", "4294967295"}) {
        SCOPED_TRACE(maxFrame);
        CNode a = StartNode({"--max-frame", maxFrame});
        CNode b = StartNode({"--max-frame", maxFrame});
        CPeer sender = Join(a), receiver = Join(b);
        const std::string large(3 << 20, 'L');
        ASSERT_TRUE(sender.Send(Frame(large)));
        for (CPeer *peer : {&sender, &receiver}) {
            const auto frame = peer->ReadFrame(10s);
            ASSERT_TRUE(frame);
            EXPECT_EQ(*frame, ToBytes(large));
        }
        EXPECT_EQ(a.m_process->Stop(), 0);
        EXPECT_EQ(b.m_process->Stop(), 0);
        EXPECT_EQ(a.m_process->Err().Rest().find("cluster down"), std::string::npos);
    }
}

TEST(RelayClusterUrl, AnythingButRedisHostPortChannelExitsWithStatus2AndNoSecret)
{
    for (const char *url : {
             "http://127.0.0.1:6379/room",
             "redis://127.0.0.1:6379",
             "redis://127.0.0.1:6379/",
             "redis://user:secret@127.0.0.1:6379/room",
             "redis://:secret@127.0.0.1/room",
             "redis://127.0.0.1:0/room",
             "redis://127.0.0.1:65536/room",
             "redis://127.0.0.1:port/room",
             "redis://127.0.0.1:/room",
             "redis://127.0.0.1:6379/room?db=1",
             "redis://127.0.0.1/room?password=secret",
             "rediss://secret@127.0.0.1/room",
             "redis://300.1.1.1/room",
             "redis://::1/room",
             "redis://[::1/room",
             "redis://[::1]x/room",
             "redis:///room",
             "redis://host name/room",
             "",
         }) {
        CRelayProcess relay({"--port", "0", "--cluster", url});
        EXPECT_EQ(relay.Wait(), 2) << url;
        const std::string err = relay.Err().Rest();
        EXPECT_NE(err.find("invalid cluster URL"), std::string::npos) << url << ": " << err;
        // A password put where it does not belong is not repeated on standard error, which a
        // service manager keeps in its journal.
        EXPECT_EQ(err.find("secret"), std::string::npos) << url << ": " << err;
    }
}

} // namespace
