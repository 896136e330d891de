// Faults injected on live loopback connections: peers that end in the middle of a
// frame, resets while the server is writing, a server stopped in the middle of a
// burst, a server that vanishes while a client connects. Each ends in one report
// for the connection concerned, and every other connection carries on.

#include "chat/client.h"
#include "chat/server.h"

#include "peer.h"
#include "recording_client.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using boost::system::error_code;
using Kind = CServerEvent::Kind;

std::vector<error_code> ErrorsOf(const CRecordingServer &server, std::uint16_t port)
{
    std::vector<error_code> errors;
    for (const auto &event : server.Events(Kind::Error))
        if (event.m_peerPort == port)
            errors.push_back(event.m_error);
    return errors;
}

Bytes Numbered(std::size_t index, std::size_t size)
{
    Bytes payload(size, char('a' + index % 26));
    const std::string number = std::to_string(index) + ":";
    std::copy(number.begin(), number.end(), payload.begin());
    return payload;
}

class FaultTest : public CServerFixture
{
protected:
    // The bystander still chats through the server.
    static void ExpectEcho(CPeer &peer, const std::string &text)
    {
        ASSERT_TRUE(peer.Send(Frame(text)));
        const auto got = peer.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes(text));
    }
};

// How a peer stops in the middle of its input.
struct BrokenEndRow
{
    const char *m_name;
    Bytes m_bytes; // what it sends before it stops
    enum { Close, Reset, HalfClose } m_end;
    std::size_t m_frames; // complete frames among the bytes
    error_code m_error;
    // The other way the end may be read: a close with echoes still unread sends a reset,
    // and a reset may be read as the end of the stream (the poller can take the pending
    // socket error before the read does).
    error_code m_alsoAccepted = {};
};

void PrintTo(const BrokenEndRow &row, std::ostream *out)
{
    *out << row.m_name;
}

Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Prefix(const Bytes &bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
}

class BrokenEndTest : public FaultTest, public ::testing::WithParamInterface<BrokenEndRow>
{
};

TEST_P(BrokenEndTest, OnlyCompleteFramesAreRelayedAndOnlyThatSessionEnds)
{
    const BrokenEndRow &row = GetParam();
    StartServer();
    CPeer broken = Join();
    CPeer bystander = Join();
    const std::uint16_t port = broken.LocalPort();
    ASSERT_TRUE(broken.Send(row.m_bytes));
    if (row.m_end == BrokenEndRow::Close)
        broken.Close();
    else if (row.m_end == BrokenEndRow::Reset)
        broken.Reset();
    else
        ASSERT_EQ(::shutdown(broken.Fd(), SHUT_WR), 0);
    ASSERT_TRUE(WaitFor([&] { return !ErrorsOf(m_server, port).empty(); }));

    // The complete frames reach the bystander, whole; nothing of the broken one does.
    for (std::size_t i = 0; i < row.m_frames; ++i) {
        const auto got = bystander.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Numbered(i, 300));
    }
    EXPECT_EQ(m_server.Events(Kind::Receive).size(), row.m_frames);
    ExpectEcho(bystander, "still here");
    EXPECT_TRUE(ErrorsOf(m_server, bystander.LocalPort()).empty());
    if (row.m_end == BrokenEndRow::HalfClose) {
        EXPECT_NE(broken.WaitEnd(), CPeer::End::Open);
    }
    // Once Stop has joined, all of the broken session's reports are in: its cause, once.
    m_server.Stop();
    const auto failures = ErrorsOf(m_server, port);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0] == row.m_error ||
                (row.m_alsoAccepted && failures[0] == row.m_alsoAccepted))
        << failures[0].message();
}

const Bytes kTwoFrames = Concat(Frame(Numbered(0, 300)), Frame(Numbered(1, 300)));
const Bytes kThird = Frame(Numbered(2, 300));

INSTANTIATE_TEST_SUITE_P(
    Rows,
    BrokenEndTest,
    ::testing::Values(BrokenEndRow{"close_inside_a_header", Concat(kTwoFrames, Prefix(kThird, 3)),
                                   BrokenEndRow::Close, 2, boost::asio::error::eof,
                                   boost::asio::error::connection_reset},
                      BrokenEndRow{"close_inside_a_payload",
                                   Concat(kTwoFrames, Prefix(kThird, 100)), BrokenEndRow::Close, 2,
                                   boost::asio::error::eof, boost::asio::error::connection_reset},
                      BrokenEndRow{"reset_inside_a_payload",
                                   Concat(kTwoFrames, Prefix(kThird, 100)), BrokenEndRow::Reset, 2,
                                   boost::asio::error::connection_reset, boost::asio::error::eof},
                      BrokenEndRow{"half_close_after_whole_frames", kTwoFrames,
                                   BrokenEndRow::HalfClose, 2, boost::asio::error::eof},
                      BrokenEndRow{"half_close_inside_a_payload",
                                   Concat(kTwoFrames, Prefix(kThird, 100)), BrokenEndRow::HalfClose,
                                   2, boost::asio::error::eof}),
    [](const auto &info) { return std::string(info.param.m_name); });

TEST_F(FaultTest, AResetWhileTheServerWritesFailsOnlyThatSession)
{
    StartServer();
    CPeer stalled = Join();
    stalled.ShrinkReceiveBuffer();
    CPeer sender = Join();
    CPeer reader = Join();
    const std::uint16_t stalledPort = stalled.LocalPort();

    // The stalled peer reads nothing, so writes to it are in flight when it resets.
    constexpr std::size_t kFrames = 200;
    constexpr std::size_t kSize = 16 * 1024;
    std::atomic<bool> readAll{false};
    std::thread drain([&] {
        bool whole = true;
        for (std::size_t i = 0; i < kFrames && whole; ++i) {
            const auto got = reader.ReadFrame();
            whole = got && *got == Numbered(i, kSize);
        }
        readAll = whole;
    });
    std::thread echoes([&] {
        for (std::size_t i = 0; i < kFrames; ++i)
            if (!sender.ReadFrame())
                return;
    });
    for (std::size_t i = 0; i < kFrames / 2; ++i)
        ASSERT_TRUE(sender.Send(Frame(Numbered(i, kSize))));
    ASSERT_TRUE(WaitFor([&] { return m_server.Events(Kind::Receive).size() >= kFrames / 2; }));
    stalled.Reset();
    for (std::size_t i = kFrames / 2; i < kFrames; ++i)
        ASSERT_TRUE(sender.Send(Frame(Numbered(i, kSize))));
    drain.join();
    echoes.join();
    EXPECT_TRUE(readAll);

    ASSERT_TRUE(WaitFor([&] { return !ErrorsOf(m_server, stalledPort).empty(); }));
    for (CPeer *peer : {&sender, &reader})
        EXPECT_TRUE(ErrorsOf(m_server, peer->LocalPort()).empty());
    // Once Stop has joined, all of the stalled session's reports are in: its cause, once.
    m_server.Stop();
    const auto failures = ErrorsOf(m_server, stalledPort);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0] == boost::asio::error::connection_reset ||
                failures[0] == boost::asio::error::broken_pipe ||
                failures[0] == boost::asio::error::eof)
        << failures[0].message();
}

TEST_F(FaultTest, StopInTheMiddleOfABurstReturnsAndEndsEverySession)
{
    StartServer();
    std::vector<CPeer> peers;
    for (int i = 0; i < 5; ++i)
        peers.push_back(Join());
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        for (std::size_t i = 0; i < 100000 && !stop; ++i)
            if (!peers[0].Send(Frame(Numbered(i, 1000))))
                return;
    });
    ASSERT_TRUE(WaitFor([&] { return m_server.Events(Kind::Receive).size() >= 200; }));

    auto stopped = std::async(std::launch::async, [&] { m_server.Stop(); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    stop = true;
    burst.join();
    ASSERT_TRUE(returned) << "Stop did not return during a burst";

    // Every session reported its end before Stop returned; nothing comes after it.
    const std::size_t events = m_server.Events().size();
    for (CPeer &peer : peers) {
        EXPECT_FALSE(ErrorsOf(m_server, peer.LocalPort()).empty());
        EXPECT_NE(peer.WaitEnd(), CPeer::End::Open);
    }
    EXPECT_EQ(m_server.Events().size(), events);

    // The next run starts clean.
    m_server.Start(0);
    m_port = m_server.WaitListening(2);
    ASSERT_NE(m_port, 0);
    CPeer fresh = Join();
    ExpectEcho(fresh, "after the burst");
}

// The listener goes away with the client's connection still in its backlog, never
// accepted: the client learns it once, by a reset, and Close does not wait on it.
TEST(ClientFaultTest, ServerVanishingWhileConnectingIsReportedOnce)
{
    auto listener = std::make_unique<CListenSocket>();
    const std::string port = std::to_string(listener->Port());
    CRecordingClient client;
    client.Connect("127.0.0.1", port);
    EXPECT_TRUE(client.Send("queued", 6));
    ASSERT_TRUE(WaitFor([&] {
        pollfd p{listener->Fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    listener.reset();
    ASSERT_TRUE(WaitFor([&] { return !client.Reports().empty(); }));
    auto closed = std::async(std::launch::async, [&] { client.Close(); });
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    // The queued write, if it was outstanding, ends with the failure without a report of its own.
    const auto reports = client.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0] == boost::asio::error::connection_reset ||
                reports[0] == boost::asio::error::connection_refused ||
                reports[0] == boost::asio::error::broken_pipe ||
                reports[0] == boost::asio::error::eof)
        << reports[0].message();
    EXPECT_TRUE(client.Payloads().empty());
}

// The server resets while the client keeps sending: one report, later sends go nowhere.
TEST(ClientFaultTest, AResetWhileTheClientWritesIsReportedOnce)
{
    CListenSocket listener;
    CRecordingClient client;
    client.Connect("127.0.0.1", std::to_string(listener.Port()));
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(client.Send(chunk.data(), chunk.size()));
    ASSERT_TRUE(server.Read(4 + chunk.size()));
    server.Reset();
    ASSERT_TRUE(WaitFor([&] { return !client.Reports().empty(); }));
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(client.Send(chunk.data(), chunk.size()));
    client.Close();
    const auto failures = client.Reports();
    ASSERT_EQ(failures.size(), 1u);
    // As on the server side, a reset may surface as the end of the stream.
    EXPECT_TRUE(failures[0] == boost::asio::error::connection_reset ||
                failures[0] == boost::asio::error::broken_pipe ||
                failures[0] == boost::asio::error::eof)
        << failures[0].message();
}

} // namespace
