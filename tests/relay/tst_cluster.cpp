// palaver-relay --cluster end to end: relays that share one room through a redis-server of the
// test's own, that stay a room of their own while it is away and join again once it is back,
// and that let neither an oversized frame onto the channel nor a hostile message off it.

#include "clusterhistory.h"
#include "http_get.h"
#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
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

// With --history the room's past lives in Redis: a client that joins any relay gets the last N
// messages, whichever relay they were said on, then the live ones; also once every relay has
// been restarted.
TEST_F(RelayCluster, ALateClientOfAnyRelayGetsThePastAlsoAfterEveryRelayRestarted)
{
    const auto reads = [](CPeer &peer, std::vector<std::string> wanted) {
        for (const auto &text : wanted) {
            const auto frame = peer.ReadFrame();
            if (!frame || *frame != ToBytes(text)) {
                ADD_FAILURE() << "wanted " << text << ", got "
                              << (frame ? std::string(frame->begin(), frame->end()) : "nothing");
                return false;
            }
        }
        return true;
    };
    {
        CNode a = StartNode({"--history", "3"});
        CNode b = StartNode({"--history", "3"});
        CPeer early = Join(a), watcher = Join(b);
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(early.Send(Frame("said " + std::to_string(i))));
            ASSERT_TRUE(reads(early, {"said " + std::to_string(i)}));
        }
        // Once relay b has passed them on, they are its history.
        EXPECT_TRUE(reads(watcher, {"said 0", "said 1", "said 2", "said 3", "said 4"}));
        CPeer late = Join(b);
        EXPECT_TRUE(reads(late, {"said 2", "said 3", "said 4"}));
        ASSERT_TRUE(late.Send(Frame("live")));
        EXPECT_TRUE(reads(late, {"live"}));
        EXPECT_TRUE(reads(early, {"live"}));
        EXPECT_TRUE(late.Quiet(100ms));
        EXPECT_EQ(a.m_process->Stop(), 0);
        EXPECT_EQ(b.m_process->Stop(), 0);
    }
    CNode b = StartNode({"--history", "3"});
    CPeer later = Join(b);
    EXPECT_TRUE(reads(later, {"said 3", "said 4", "live"}));
    EXPECT_TRUE(later.Quiet(100ms));
    EXPECT_EQ(b.m_process->Stop(), 0);
}

// While Redis is away a relay serves its own history, which goes on with what its clients say;
// once Redis is back, the room's history in Redis replaces it (here Redis keeps it on disk).
TEST_F(RelayCluster, WhileRedisIsAwayARelayServesItsOwnHistoryThenTheRoomsOnceItIsBack)
{
    char dir[] = "/tmp/palaver-redis-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    m_redis = std::make_unique<CRedisServer>(
        std::vector<std::string>{"--appendonly", "yes", "--dir", dir});
    ASSERT_NE(m_redis->Port(), 0) << m_redis->Failure();
    const auto reads = [](CPeer &peer, std::vector<std::string> wanted) {
        for (const auto &text : wanted) {
            const auto frame = peer.ReadFrame();
            if (!frame || *frame != ToBytes(text))
                return testing::AssertionFailure()
                       << "wanted " << text << ", got "
                       << (frame ? std::string(frame->begin(), frame->end()) : "nothing");
        }
        return testing::AssertionSuccess();
    };
    CNode a = StartNode({"--history", "5"});
    CNode b = StartNode({"--history", "5"});
    CPeer a1 = Join(a), b1 = Join(b);
    ASSERT_TRUE(a1.Send(Frame("before")));
    EXPECT_TRUE(reads(a1, {"before"}));
    EXPECT_TRUE(reads(b1, {"before"}));

    m_redis->Stop();
    EXPECT_TRUE(a.m_process->Err().Until(kDown));
    ASSERT_TRUE(a1.Send(Frame("a alone")));
    EXPECT_TRUE(reads(a1, {"a alone"}));
    CPeer away = Join(a);
    EXPECT_TRUE(reads(away, {"before", "a alone"})) << "the relay's own history";
    EXPECT_TRUE(away.Quiet(100ms));

    ASSERT_TRUE(m_redis->Start()) << m_redis->Failure();
    for (CNode *node : {&a, &b})
        EXPECT_TRUE(node->m_process->Err().Until(kBack, nullptr, 15s));
    CPeer back = Join(a);
    ASSERT_TRUE(b1.Send(Frame("together")));
    EXPECT_TRUE(reads(back, {"before", "together"})) << "the room's history";
    for (CPeer *peer : {&a1, &away, &b1})
        EXPECT_TRUE(reads(*peer, {"together"}));
    EXPECT_EQ(a.m_process->Stop(), 0);
    EXPECT_EQ(b.m_process->Stop(), 0);
    m_redis.reset();
    std::filesystem::remove_all(dir);
}

// Clients join a relay with --history while the channel floods, before, during and after the
// relay's subscription is cut: each gets one unbroken stretch of the room's order, the history
// and then the live messages, whether the relay was up or reconnecting when it joined.
TEST_F(RelayCluster, EveryJoinerGetsOneUnbrokenStretchWhileTheRelayReconnectsUnderAFlood)
{
    // Far more than the flood publishes while the relay reconnects.
    constexpr int kLines = 2000;
    constexpr int kRead = kLines + 500;
    CNode node = StartNode({"--history", std::to_string(kLines), "--threads", "2"});
    // The flood: numbered messages in runs of one to three, published as a relay publishes them.
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::string failure;
    std::thread flood([&] {
        CRespClient client(m_redis->Port());
        const auto sha = client.Call({"SCRIPT", "LOAD", ClusterHistory::kPublishScript});
        for (int run = 0; sha.m_type == '$' && !stop && run < 100000; ++run) {
            std::string frames;
            std::size_t bytes = 0;
            const int count = 1 + run % 3;
            for (int k = 0; k < count; ++k) {
                const std::string payload = std::to_string(published + k);
                const Bytes frame = Frame(payload);
                frames.append(frame.begin(), frame.end());
                bytes += payload.size();
            }
            const auto reply =
                client.Call({"EVALSHA", sha.m_text, "2", "room:history", "room:history:index",
                             "room", std::to_string(count), std::to_string(bytes),
                             std::to_string(kLines), "16777216", frames});
            if (reply.m_type != '$') {
                failure = reply.m_text;
                return;
            }
            published += count;
            std::this_thread::sleep_for(1ms);
        }
    });
    // A joiner's first frames count on one by one from wherever its history starts.
    const auto unbroken = [&](CPeer &peer, int frames) {
        std::optional<long> previous;
        for (int i = 0; i < frames; ++i) {
            const auto frame = peer.ReadFrame();
            if (!frame)
                return testing::AssertionFailure() << "frame " << i << " did not come";
            const long number = std::stol(std::string(frame->begin(), frame->end()));
            if (previous && number != *previous + 1)
                return testing::AssertionFailure() << number << " after " << *previous;
            previous = number;
        }
        return testing::AssertionSuccess();
    };
    ASSERT_TRUE(WaitFor([&] { return published > kLines; }, 20s)) << failure;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CPeer up = Join(node);
        EXPECT_TRUE(unbroken(up, kRead));
        CRespClient control(m_redis->Port());
        EXPECT_EQ(control.Call({"CLIENT", "KILL", "TYPE", "pubsub"}).m_text, "1");
        CPeer reconnecting = Join(node);
        EXPECT_TRUE(unbroken(reconnecting, kRead));
        EXPECT_TRUE(unbroken(up, kRead)) << "a client there all along";
        EXPECT_TRUE(node.m_process->Err().Until(kBack, nullptr, 15s));
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(node.m_process->Stop(), 0);
}

// Relays with and without --history on one channel do not understand each other's messages:
// each drops the other's and says why, so that a room split in two is seen at once.
TEST_F(RelayCluster, RelaysWithAndWithoutHistoryOnOneChannelEachSayWhyTheyDropTheOthers)
{
    CNode plain = StartNode();
    CNode keeping = StartNode({"--history", "5"});
    CPeer p = Join(plain), k = Join(keeping);
    ASSERT_TRUE(p.Send(Frame("plain")));
    auto frame = p.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ToBytes("plain"));
    EXPECT_TRUE(keeping.m_process->Err().Until(
        std::regex("palaver-relay: dropped a message from the cluster channel: a message of a "
                   "relay without --history")));
    ASSERT_TRUE(k.Send(Frame("kept")));
    frame = k.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, ToBytes("kept"));
    EXPECT_TRUE(plain.m_process->Err().Until(
        std::regex("palaver-relay: dropped a message from the cluster channel: a message of a "
                   "relay with --history")));
    EXPECT_TRUE(p.Quiet(100ms));
    EXPECT_TRUE(k.Quiet(100ms));
    EXPECT_EQ(plain.m_process->Stop(), 0);
    EXPECT_EQ(keeping.m_process->Stop(), 0);
}

} // namespace
