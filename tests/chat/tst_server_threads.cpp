// A server whose sessions are spread over several I/O threads: what the peers see stays what
// one thread gives them.

#include "chat/server.h"

#include "peer.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using Kind = CServerEvent::Kind;

constexpr unsigned kThreads = 4;

// Pauses the session that sends "pause" and remembers its number; relays like the others.
class CPausingServer : public CRecordingServer
{
public:
    ~CPausingServer() override { Stop(); }

    std::uint64_t Paused() const
    {
        std::lock_guard lock(m_pausedMutex);
        return m_paused;
    }

    std::set<std::uint64_t> Sessions() const
    {
        std::lock_guard lock(m_pausedMutex);
        return m_sessions;
    }

protected:
    void OnReceive(boost::asio::ip::tcp::socket &socket, const std::vector<char> &payload) override
    {
        {
            std::lock_guard lock(m_pausedMutex);
            m_sessions.insert(SessionId(socket));
            if (payload == ToBytes("pause")) {
                m_paused = SessionId(socket);
                PauseReading(socket);
            }
        }
        CRecordingServer::OnReceive(socket, payload);
    }

private:
    mutable std::mutex m_pausedMutex;
    std::uint64_t m_paused = 0;
    std::set<std::uint64_t> m_sessions;
};

class ServerThreadsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server.SetThreads(kThreads);
        m_server.Start(0);
        m_port = m_server.WaitListening();
        ASSERT_NE(m_port, 0);
    }

    // Peers accepted in turn, so that every thread owns some of them.
    std::vector<CPeer> Join(std::size_t count)
    {
        std::vector<CPeer> peers;
        for (std::size_t i = 0; i < count; ++i) {
            peers.push_back(CPeer::Connect(m_port));
            EXPECT_TRUE(peers.back().Valid());
            EXPECT_TRUE(m_server.WaitEvents(Kind::Accept, i + 1));
        }
        return peers;
    }

    CPausingServer m_server;
    std::uint16_t m_port = 0;
};

// "sender:number"
std::pair<std::string, int> Parse(const Bytes &payload)
{
    const std::string text(payload.begin(), payload.end());
    const auto colon = text.find(':');
    return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

TEST_F(ServerThreadsTest, EverySessionGetsEveryFrameOnceInOneAndTheSameOrder)
{
    constexpr std::size_t kPeers = 2 * kThreads + 1;
    constexpr int kFrames = 300;
    std::vector<CPeer> peers = Join(kPeers);
    // One more sender that is no session: Broadcast from a thread of its own.
    constexpr std::size_t kSenders = kPeers + 1;

    std::vector<std::vector<Bytes>> received(kPeers);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < kPeers; ++p)
        threads.emplace_back([&, p] {
            // Frames go out in bursts of up to five, so that runs of several form.
            Bytes burst;
            for (int n = 0; n < kFrames; ++n) {
                const Bytes frame = Frame("p" + std::to_string(p) + ":" + std::to_string(n));
                burst.insert(burst.end(), frame.begin(), frame.end());
                if (n % 5 == int(p % 5) && !peers[p].Send(burst))
                    return;
                if (n % 5 == int(p % 5))
                    burst.clear();
            }
            if (!burst.empty() && !peers[p].Send(burst))
                return;
            for (std::size_t i = 0; i < kSenders * kFrames; ++i) {
                auto frame = peers[p].ReadFrame();
                if (!frame)
                    return;
                received[p].push_back(std::move(*frame));
            }
        });
    threads.emplace_back([&] {
        for (int n = 0; n < kFrames; ++n) {
            const std::string payload = "outside:" + std::to_string(n);
            m_server.Broadcast(payload.data(), payload.size());
        }
    });
    for (auto &thread : threads)
        thread.join();

    for (std::size_t p = 0; p < kPeers; ++p) {
        ASSERT_EQ(received[p].size(), kSenders * kFrames) << "peer " << p;
        std::map<std::string, int> next;
        for (const Bytes &payload : received[p]) {
            const auto [sender, number] = Parse(payload);
            ASSERT_EQ(number, next[sender]++) << "peer " << p << " from " << sender;
        }
        EXPECT_EQ(next.size(), kSenders);
        EXPECT_EQ(received[p], received[0]) << "peer " << p << " saw another order";
    }
}

// A room of 200 sessions: a drain to a shard of a hundred or more takes long enough that the next
// one is held back.
class ServerThreadsLargeRoom : public ::testing::Test
{
protected:
    static constexpr std::size_t kPeers = 200;

    void Open(unsigned threads)
    {
        m_server.SetThreads(threads);
        m_server.Start(0);
        const std::uint16_t port = m_server.WaitListening();
        ASSERT_NE(port, 0);
        for (std::size_t i = 0; i < kPeers; ++i) {
            m_peers.push_back(CPeer::Connect(port));
            ASSERT_TRUE(m_peers.back().Valid());
        }
        ASSERT_TRUE(m_server.WaitEvents(Kind::Accept, kPeers));
    }

    CRecordingServer m_server;
    std::vector<CPeer> m_peers;
};

// Two threads: a held drain carries what came in meanwhile, and still every frame arrives once,
// each sender's in order, in one order everywhere; Stop does not wait for a held drain.
TEST_F(ServerThreadsLargeRoom, HeldDrainsKeepEveryFrameAndTheOneOrder)
{
    constexpr std::size_t kPeerSenders = 8;
    constexpr int kFrames = 60;
    ASSERT_NO_FATAL_FAILURE(Open(2));

    // Frames come one by one, a little apart, so that many drains follow each other closely.
    std::vector<std::thread> senders;
    for (std::size_t p = 0; p < kPeerSenders; ++p)
        senders.emplace_back([&, p] {
            for (int n = 0; n < kFrames; ++n) {
                if (!m_peers[p].Send(Frame("p" + std::to_string(p) + ":" + std::to_string(n))))
                    return;
                std::this_thread::sleep_for(100us);
            }
        });
    senders.emplace_back([&] {
        for (int n = 0; n < kFrames; ++n) {
            const std::string payload = "outside:" + std::to_string(n);
            m_server.Broadcast(payload.data(), payload.size());
            std::this_thread::sleep_for(100us);
        }
    });
    for (auto &sender : senders)
        sender.join();

    constexpr std::size_t kSenders = kPeerSenders + 1;
    std::vector<Bytes> first;
    for (std::size_t p = 0; p < kPeers; ++p) {
        std::vector<Bytes> received;
        std::map<std::string, int> next;
        for (std::size_t i = 0; i < kSenders * kFrames; ++i) {
            auto frame = m_peers[p].ReadFrame();
            ASSERT_TRUE(frame) << "peer " << p << " got " << i << " frames";
            const auto [sender, number] = Parse(*frame);
            ASSERT_EQ(number, next[sender]++) << "peer " << p << " from " << sender;
            received.push_back(std::move(*frame));
        }
        ASSERT_EQ(next.size(), kSenders);
        if (p == 0)
            first = received;
        ASSERT_EQ(received, first) << "peer " << p << " saw another order";
    }

    // A last burst, then Stop at once, while a drain may be held.
    for (std::size_t p = 0; p < kPeerSenders; ++p)
        ASSERT_TRUE(m_peers[p].Send(Frame("last")));
    auto stopped = std::async(std::launch::async, [&] { m_server.Stop(); });
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready) << "Stop waited";
}

// One thread: what another thread delivered comes through the inbox, and may be held there;
// a run of the I/O thread's own, delivered after it, still comes after it everywhere.
TEST_F(ServerThreadsLargeRoom, OneThreadWritesHeldRunsBeforeItsOwnLaterOnes)
{
    constexpr int kRounds = 20;
    ASSERT_NO_FATAL_FAILURE(Open(1));

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A drain long enough to hold the next, the held one, then a frame of a session's.
        const std::string first = "first:" + std::to_string(round);
        const std::string held = "held:" + std::to_string(round);
        m_server.Broadcast(first.data(), first.size());
        m_server.Broadcast(held.data(), held.size());
        ASSERT_TRUE(m_peers[0].Send(Frame("own:" + std::to_string(round))));
        for (CPeer &peer : m_peers) {
            ASSERT_EQ(peer.ReadFrame(), ToBytes(first));
            ASSERT_EQ(peer.ReadFrame(), ToBytes(held));
            ASSERT_EQ(peer.ReadFrame(), ToBytes("own:" + std::to_string(round)));
        }
    }
}

TEST_F(ServerThreadsTest, APausedSessionOnAnyThreadWaitsForItsResumeAlone)
{
    std::vector<CPeer> peers = Join(kThreads + 1);
    CPeer &other = peers.back();
    for (std::size_t p = 0; p < kThreads; ++p) {
        SCOPED_TRACE("peer " + std::to_string(p));
        const std::uint64_t before = m_server.Paused();
        Bytes both = Frame("pause");
        const Bytes held = Frame("held:" + std::to_string(p));
        both.insert(both.end(), held.begin(), held.end());
        ASSERT_TRUE(peers[p].Send(both));
        ASSERT_TRUE(WaitFor([&] { return m_server.Paused() != before; }));
        const std::uint64_t session = m_server.Paused();
        // The others go on while it is paused: what one of them sends comes next everywhere.
        ASSERT_TRUE(other.Send(Frame("free:" + std::to_string(p))));
        for (CPeer &peer : peers) {
            EXPECT_EQ(peer.ReadFrame(), ToBytes("pause"));
            EXPECT_EQ(peer.ReadFrame(), ToBytes("free:" + std::to_string(p)));
        }
        m_server.ResumeReading(session);
        for (CPeer &peer : peers)
            EXPECT_EQ(peer.ReadFrame(), ToBytes("held:" + std::to_string(p)));
    }
    // Numbers of sessions on different threads are distinct and never 0.
    const auto sessions = m_server.Sessions();
    EXPECT_EQ(sessions.size(), kThreads + 1);
    EXPECT_EQ(sessions.count(0), 0u);
}

TEST_F(ServerThreadsTest, StopUnderTrafficEndsEverySessionOnEveryThread)
{
    std::vector<CPeer> peers = Join(2 * kThreads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (std::size_t p = 0; p < kThreads; ++p)
        senders.emplace_back([&, p] {
            for (int n = 0; n < 100000 && !stop; ++n)
                if (!peers[p].Send(Frame("p" + std::to_string(p) + ":" + std::to_string(n))))
                    return;
        });
    ASSERT_TRUE(WaitFor([&] { return m_server.Events(Kind::Receive).size() >= 500; }));

    auto stopped = std::async(std::launch::async, [&] { m_server.Stop(); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    stop = true;
    for (auto &sender : senders)
        sender.join();
    ASSERT_TRUE(returned) << "Stop did not return under traffic";

    // Every session reported its end before Stop returned; nothing comes after it.
    const std::size_t events = m_server.Events().size();
    std::set<std::uint16_t> ended;
    for (const auto &event : m_server.Events(Kind::Error))
        ended.insert(event.m_peerPort);
    for (CPeer &peer : peers) {
        EXPECT_EQ(ended.count(peer.LocalPort()), 1u);
        EXPECT_NE(peer.WaitEnd(), CPeer::End::Open);
    }
    const std::string late = "late";
    m_server.Broadcast(late.data(), late.size()); // not running: nothing happens
    EXPECT_EQ(m_server.Events().size(), events);

    // The next run starts with fresh threads.
    m_server.Start(0);
    m_port = m_server.WaitListening(2);
    ASSERT_NE(m_port, 0);
    std::vector<CPeer> fresh;
    for (std::size_t i = 0; i < kThreads; ++i) {
        fresh.push_back(CPeer::Connect(m_port));
        ASSERT_TRUE(fresh.back().Valid());
    }
    ASSERT_TRUE(WaitFor([&] { return m_server.Events(Kind::Accept).size() == 3 * kThreads; }));
    ASSERT_TRUE(fresh.front().Send(Frame("again")));
    for (CPeer &peer : fresh)
        EXPECT_EQ(peer.ReadFrame(), ToBytes("again"));
}

} // namespace

// Sessions that fill one thread at a time: the first two on one thread, the next two on the
// next; runs reach every session, also once a thread has lost all of its sessions and then
// takes new ones.
TEST(ServerSessionsPerThread, SessionsFillOneThreadAtATimeAndAllGetEveryRun)
{
    CRecordingServer server;
    std::mutex mutex;
    std::vector<std::thread::id> acceptedOn;
    server.m_onAccept = [&] {
        std::lock_guard lock(mutex);
        acceptedOn.push_back(std::this_thread::get_id());
    };
    server.SetThreads(2);
    server.SetSessionsPerThread(2);
    server.Start(0);
    const std::uint16_t port = server.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<CPeer> peers;
    auto join = [&](std::size_t total) {
        while (peers.size() < total) {
            peers.push_back(CPeer::Connect(port));
            ASSERT_TRUE(peers.back().Valid());
            ASSERT_TRUE(server.WaitEvents(Kind::Accept, peers.size()));
        }
    };
    ASSERT_NO_FATAL_FAILURE(join(4));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(acceptedOn[0], acceptedOn[1]);
        EXPECT_EQ(acceptedOn[2], acceptedOn[3]);
        EXPECT_NE(acceptedOn[0], acceptedOn[2]);
    }
    ASSERT_TRUE(peers[0].Send(Frame("to all four")));
    for (CPeer &peer : peers)
        EXPECT_EQ(peer.ReadFrame(), ToBytes("to all four"));

    // The second thread loses both of its sessions; the fifth and sixth go to the first, the
    // seventh to the second again.
    peers[2].Close();
    peers[3].Close();
    ASSERT_TRUE(server.WaitEvents(Kind::Error, 2));
    ASSERT_TRUE(peers[0].Send(Frame("to two")));
    for (std::size_t p : {0, 1})
        EXPECT_EQ(peers[p].ReadFrame(), ToBytes("to two"));
    ASSERT_NO_FATAL_FAILURE(join(7));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(acceptedOn[4], acceptedOn[0]);
        EXPECT_EQ(acceptedOn[5], acceptedOn[0]);
        EXPECT_EQ(acceptedOn[6], acceptedOn[2]);
    }
    ASSERT_TRUE(peers[6].Send(Frame("from the seventh")));
    for (std::size_t p : {0, 1, 4, 5, 6})
        EXPECT_EQ(peers[p].ReadFrame(), ToBytes("from the seventh")) << p;
    server.Stop();
}
