#include "chat/server.h"

#include "peer.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using boost::system::error_code;
using Kind = CServerEvent::Kind;

std::size_t CountErrors(const CRecordingServer &server, std::uint16_t port, const error_code &error)
{
    std::size_t count = 0;
    for (const auto &event : server.Events(Kind::Error))
        count += event.m_peerPort == port && event.m_error == error;
    return count;
}

// A started server on a system-chosen port.
using ServerTest = CServerFixture;

TEST_F(ServerTest, RelaysEveryPayloadToEverySessionIncludingTheSender)
{
    StartServer();
    CPeer a = Join();
    CPeer b = Join();
    const std::vector<Bytes> payloads{ToBytes("abc"), {}, Bytes{'a', 0, 'b'}};
    for (const auto &payload : payloads)
        ASSERT_TRUE(a.Send(Frame(payload)));
    for (CPeer *peer : {&a, &b})
        for (const auto &payload : payloads) {
            const auto got = peer->ReadFrame();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, payload);
        }
    const auto received = m_server.Events(Kind::Receive);
    ASSERT_EQ(received.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(received[i].m_peerPort, a.LocalPort());
        EXPECT_EQ(received[i].m_payload, payloads[i]);
    }

    // A payload sent at once after connecting is not lost, and its OnAccept comes first.
    CPeer c = CPeer::Connect(m_port);
    ASSERT_TRUE(c.Send(Frame("now")));
    for (CPeer *peer : {&a, &b, &c}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes("now"));
    }
    const auto events = m_server.Events();
    std::vector<Kind> ofC;
    for (const auto &event : events)
        if (event.m_peerPort == c.LocalPort())
            ofC.push_back(event.m_kind);
    EXPECT_EQ(ofC, (std::vector<Kind>{Kind::Accept, Kind::Receive}));
    EXPECT_TRUE(m_server.Events(Kind::Error).empty());
}

struct PeerEndRow
{
    const char *m_name;
    bool m_reset;
    error_code m_error;
};

void PrintTo(const PeerEndRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class ServerPeerEndTest : public ServerTest, public ::testing::WithParamInterface<PeerEndRow>
{
};

TEST_P(ServerPeerEndTest, ReportsTheEndOnceAndRemovesTheSession)
{
    StartServer();
    CPeer a = Join();
    CPeer b = Join();
    const std::uint16_t portA = a.LocalPort();
    GetParam().m_reset ? a.Reset() : a.Close();
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, 1));
    EXPECT_EQ(CountErrors(m_server, portA, GetParam().m_error), 1u);

    // The others carry on; the relay no longer reaches the removed session.
    ASSERT_TRUE(b.Send(Frame("y")));
    const auto got = b.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("y"));

    // Stopping aborts the accept and B only: A is no longer in the set.
    m_server.Stop();
    const auto errors = m_server.Events(Kind::Error);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(CountErrors(m_server, 0, boost::asio::error::operation_aborted), 1u);
    EXPECT_EQ(CountErrors(m_server, b.LocalPort(), boost::asio::error::operation_aborted), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         ServerPeerEndTest,
                         ::testing::Values(PeerEndRow{"close", false, boost::asio::error::eof},
                                           PeerEndRow{"reset", true,
                                                      boost::asio::error::connection_reset}),
                         [](const auto &info) { return std::string(info.param.m_name); });

TEST_F(ServerTest, StopClosesTheAcceptorAndEverySessionBeforeReturning)
{
    StartServer();
    CPeer a = Join();
    CPeer b = Join();
    m_server.Stop();
    // Reported before Stop returned: the pending accept once, each session once.
    EXPECT_EQ(CountErrors(m_server, 0, boost::asio::error::operation_aborted), 1u);
    for (CPeer *peer : {&a, &b}) {
        EXPECT_EQ(CountErrors(m_server, peer->LocalPort(), boost::asio::error::operation_aborted),
                  1u);
        EXPECT_EQ(peer->WaitEnd(), CPeer::End::Eof);
    }
    const std::size_t events = m_server.Events().size();
    m_server.Broadcast("x", 1); // not running: nothing happens
    m_server.Stop();
    EXPECT_EQ(m_server.Events().size(), events);

    // The port is free again.
    CRecordingServer again;
    again.Start(m_port);
    EXPECT_EQ(again.WaitListening(), m_port);
    EXPECT_TRUE(again.Exceptions().empty());
}

// Frames that arrive together are relayed as runs sharing one buffer, cut where a run grows
// past its size: every session still gets exactly the bytes of one frame per payload, in order.
TEST_F(ServerTest, FramesArrivingTogetherReachEverySessionAsTheSameBytes)
{
    StartServer();
    CPeer a = Join();
    CPeer b = Join();
    CPeer c = Join();
    std::vector<Bytes> payloads;
    Bytes wire;
    for (std::size_t i = 0; i < 400; ++i) {
        Bytes payload = i % 100 == 1 ? Bytes(70000 + i, char(i)) : ToBytes(std::to_string(i));
        if (i % 50 == 3)
            payload.clear();
        const Bytes frame = Frame(payload);
        wire.insert(wire.end(), frame.begin(), frame.end());
        payloads.push_back(std::move(payload));
    }
    ASSERT_TRUE(a.Send(wire));
    for (CPeer *peer : {&a, &b, &c}) {
        const auto got = peer->Read(wire.size());
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == wire);
        EXPECT_TRUE(peer->Quiet(20ms));
    }
    const auto received = m_server.Events(Kind::Receive);
    ASSERT_EQ(received.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(received[i].m_payload, payloads[i]) << i;

    // A Broadcast from another thread between runs keeps its place.
    ASSERT_TRUE(b.Send(Frame("before")));
    ASSERT_TRUE(a.ReadFrame() == ToBytes("before"));
    m_server.Broadcast("ui", 2);
    ASSERT_TRUE(b.Send(Frame("after")));
    for (CPeer *peer : {&a, &b, &c}) {
        if (peer != &a) {
            ASSERT_TRUE(peer->ReadFrame() == ToBytes("before"));
        }
        EXPECT_TRUE(peer->ReadFrame() == ToBytes("ui"));
        EXPECT_TRUE(peer->ReadFrame() == ToBytes("after"));
    }
}

// Large runs go out of a kernel pipe to every session that can take them at once. A session
// whose socket fills up part way gets the rest from the run's own buffer, ahead of the runs
// relayed after it; a peer that resets fails only its own session.
TEST_F(ServerTest, LargeRunsReachEverySessionWholeAlsoWhereTheSocketFillsUp)
{
    StartServer();
    CPeer sender = Join();
    CPeer reader = Join();
    CPeer slow = Join(); // reads nothing until everything has been sent
    CPeer gone = Join();
    const std::uint16_t gonePort = gone.LocalPort();

    // Batches of 64 frames of about 4000 bytes, relayed as runs of about 256 KiB: together far
    // more than the kernel buffers of the slow peer, far less than its queue bound.
    std::vector<Bytes> batches;
    for (int batch = 0; batch < 40; ++batch) {
        Bytes wire;
        for (int i = 0; i < 64; ++i) {
            Bytes payload(4000 + std::size_t(i) * 3, char(batch * 64 + i));
            payload[0] = char(i);
            const Bytes frame = Frame(payload);
            wire.insert(wire.end(), frame.begin(), frame.end());
        }
        batches.push_back(std::move(wire));
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (i == 3)
            gone.Reset();
        ASSERT_TRUE(sender.Send(batches[i]));
        for (CPeer *peer : {&reader, &sender}) {
            const auto got = peer->Read(batches[i].size());
            ASSERT_TRUE(got) << "batch " << i;
            ASSERT_TRUE(*got == batches[i]) << "batch " << i;
        }
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const auto got = slow.Read(batches[i].size());
        ASSERT_TRUE(got) << "batch " << i;
        ASSERT_TRUE(*got == batches[i]) << "batch " << i;
    }
    EXPECT_TRUE(slow.Quiet(20ms));

    ASSERT_TRUE(WaitFor([&] { return !m_server.Events(Kind::Error).empty(); }));
    for (const auto &event : m_server.Events(Kind::Error))
        EXPECT_EQ(event.m_peerPort, gonePort) << event.m_error.message();
}

TEST_F(ServerTest, StopWhileIdleDoesNothing)
{
    m_server.Stop();
    m_server.Stop();
    EXPECT_TRUE(m_server.Events().empty());
    EXPECT_TRUE(m_server.Exceptions().empty());
}

TEST_F(ServerTest, StartWhileRunningStopsFullyFirst)
{
    StartServer();
    CPeer old = Join();
    m_server.Start(0);
    // The old run ended before Start returned.
    EXPECT_EQ(CountErrors(m_server, 0, boost::asio::error::operation_aborted), 1u);
    EXPECT_EQ(CountErrors(m_server, old.LocalPort(), boost::asio::error::operation_aborted), 1u);
    EXPECT_EQ(old.WaitEnd(), CPeer::End::Eof);

    m_port = m_server.WaitListening(2);
    ASSERT_NE(m_port, 0);
    CPeer fresh = Join();
    ASSERT_TRUE(fresh.Send(Frame("new")));
    const auto got = fresh.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("new"));
}

TEST_F(ServerTest, StopFromACallbackDoesNothing)
{
    m_server.m_onAccept = [this] { m_server.Stop(); };
    StartServer();
    CPeer a = Join();
    ASSERT_TRUE(a.Send(Frame("still here")));
    const auto got = a.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("still here"));
    EXPECT_TRUE(m_server.Events(Kind::Error).empty());
}

TEST_F(ServerTest, PortInUseEndsTheRunAndARestartRunsNothingLeftOver)
{
    CListenSocket occupier("0.0.0.0");
    ASSERT_TRUE(occupier.Valid());
    m_server.Start(occupier.Port());
    ASSERT_TRUE(WaitFor([&] { return !m_server.Exceptions().empty(); }));
    EXPECT_EQ(m_server.Exceptions(), std::vector<error_code>{boost::asio::error::address_in_use});
    EXPECT_EQ(m_server.WaitListening(1, 0ms), 0);

    // Work posted to the dead run must not reach the next one.
    m_server.Broadcast("stale", 5);
    m_server.Stop();
    StartServer();
    CPeer a = Join();
    ASSERT_TRUE(a.Send(Frame("fresh")));
    const auto got = a.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("fresh"));
    EXPECT_EQ(m_server.Exceptions().size(), 1u);
    EXPECT_TRUE(m_server.Events(Kind::Error).empty());
}

TEST_F(ServerTest, AConnectionAcceptedWhileStoppingIsClosedAtOnce)
{
    // The I/O thread is held in OnListen, before the first accept starts, while a peer
    // connects and Stop posts its CloseAll: the accept then succeeds at once, and its
    // handler runs after CloseAll.
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    m_server.m_onListen = [&] {
        inside = true;
        WaitFor([&] { return release.load(); }, 10s);
    };
    m_server.Start(0);
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    m_port = m_server.WaitListening();
    CPeer late = CPeer::Connect(m_port);
    ASSERT_TRUE(late.Valid());

    auto stopped = std::async(std::launch::async, [this] { m_server.Stop(); });
    // Give Stop the moment it needs to post CloseAll; the checks hold either way.
    std::this_thread::sleep_for(50ms);
    release = true;
    const bool done = stopped.wait_for(5s) == std::future_status::ready;
    if (!done)
        late.Close(); // unblocks a Stop that waits on the late peer
    stopped.wait();
    EXPECT_TRUE(done) << "Stop waited for a peer accepted while stopping";
    EXPECT_NE(late.WaitEnd(), CPeer::End::Open);
    EXPECT_TRUE(m_server.Events(Kind::Accept).empty());
}

TEST_F(ServerTest, AnOverlongHeaderFailsOnlyThatConnection)
{
    CChat::CLimits limits;
    limits.m_maxFrame = 1024;
    StartServer(limits);
    CPeer good = Join();
    CPeer hostile = Join();
    ASSERT_TRUE(
        hostile.Send(Bytes{char(0x01), char(0x04), 0, 0, 'x', 'y'})); // 1025 bytes announced
    EXPECT_NE(hostile.WaitEnd(), CPeer::End::Open);
    EXPECT_EQ(CountErrors(m_server, hostile.LocalPort(), boost::asio::error::message_size), 1u);

    const Bytes full(1024, 'f');
    ASSERT_TRUE(good.Send(Frame(full)));
    const auto got = good.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, full);
    for (const auto &event : m_server.Events(Kind::Receive))
        EXPECT_EQ(event.m_peerPort, good.LocalPort());
}

// With one I/O thread and with several: the cut peer reports once, its cause alone (not the aborts
// its own close brings about), and never from inside the fan-out that passed its bound.
class ServerCutTest : public CServerFixture, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(ServerCutTest, APeerThatNeverReadsIsCutOffOnceWhileTheOthersKeepReceiving)
{
    CChat::CLimits limits;
    limits.m_maxQueue = 1 << 20;
    m_server.SetThreads(GetParam());
    StartServer(limits);
    CPeer stalled = Join();
    stalled.ShrinkReceiveBuffer();
    CPeer reader = Join();

    // Far more than the stalled peer's kernel buffers and its queue bound together.
    const Bytes payload(64 * 1024, 'p');
    const int frames = 200;
    for (int i = 0; i < frames; ++i) {
        Bytes numbered = payload;
        numbered[0] = char(i);
        ASSERT_TRUE(reader.Send(Frame(numbered)));
        const auto got = reader.ReadFrame();
        ASSERT_TRUE(got) << "frame " << i;
        ASSERT_EQ(*got, numbered);
    }
    ASSERT_TRUE(WaitFor([&] {
        return CountErrors(m_server, stalled.LocalPort(), boost::asio::error::no_buffer_space) == 1;
    }));
    EXPECT_EQ(stalled.WaitEnd(), CPeer::End::Reset);
    ASSERT_TRUE(reader.Send(Frame("after")));
    ASSERT_TRUE(reader.ReadFrame());
    // Once Stop has joined, everything the cut brought about has been reported; the reader ends
    // by Stop alone.
    m_server.Stop();
    const auto errors = m_server.Events(Kind::Error);
    for (const auto &error : errors)
        EXPECT_FALSE(error.m_insideRun) << error.m_error.message();
    EXPECT_EQ(CountErrors(m_server, stalled.LocalPort(), boost::asio::error::no_buffer_space), 1u);
    EXPECT_EQ(CountErrors(m_server, reader.LocalPort(), boost::asio::error::operation_aborted), 1u);
    EXPECT_EQ(CountErrors(m_server, 0, boost::asio::error::operation_aborted), 1u); // the accept
    EXPECT_EQ(errors.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ServerCutTest, ::testing::Values(1u, 4u), [](const auto &info) {
    return std::to_string(info.param) + "_threads";
});

} // namespace
