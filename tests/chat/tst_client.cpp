#include "chat/client.h"

#include "peer.h"
#include "recording_client.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using boost::system::error_code;

bool Send(CChat::CClient &client, const std::string &text)
{
    return client.Send(text.data(), text.size());
}

std::string PortText(std::uint16_t port)
{
    return std::to_string(port);
}

TEST(ClientTest, SendsFramesAndReceivesPayloads)
{
    CListenSocket listener;
    CRecordingClient client;
    client.Connect("127.0.0.1", PortText(listener.Port()));
    // Sent before the connection is up: written as soon as it is.
    EXPECT_TRUE(Send(client, "abc"));
    EXPECT_TRUE(client.Send("", 0)); // puts nothing on the wire
    EXPECT_TRUE(Send(client, "def"));
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    for (const char *expected : {"abc", "def"}) {
        const auto got = server.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes(expected));
    }
    EXPECT_TRUE(server.Quiet(50ms));

    const std::vector<Bytes> payloads{ToBytes("x"), {}, Bytes{'a', 0, 'b'}};
    for (const auto &payload : payloads)
        ASSERT_TRUE(server.Send(Frame(payload)));
    ASSERT_TRUE(WaitFor([&] { return client.Payloads().size() >= payloads.size(); }));
    EXPECT_EQ(client.Payloads(), payloads);
    EXPECT_TRUE(client.Errors().empty());
    EXPECT_TRUE(client.Exceptions().empty());
}

TEST(ClientTest, SendWithoutAConnectionObjectReturnsFalse)
{
    CRecordingClient client;
    EXPECT_FALSE(Send(client, "early"));
    client.Close(); // without Connect: nothing to do
    CListenSocket listener;
    client.Connect("127.0.0.1", PortText(listener.Port()));
    client.Close();
    client.Close();
    EXPECT_FALSE(Send(client, "late"));
    EXPECT_FALSE(client.Send("", 0));
}

struct FailureRow
{
    const char *m_name;
    std::string m_host;
    std::string m_port;
    error_code m_error; // empty: any resolver failure
};

void PrintTo(const FailureRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class ClientFailureTest : public ::testing::TestWithParam<FailureRow>
{
};

TEST_P(ClientFailureTest, ReportsExactlyOneExceptionAndNothingElse)
{
    const FailureRow &row = GetParam();
    CRecordingClient client;
    client.Connect(row.m_host, row.m_port);
    ASSERT_TRUE(WaitFor([&] { return !client.Exceptions().empty(); }));
    client.Close();
    const auto exceptions = client.Exceptions();
    ASSERT_EQ(exceptions.size(), 1u);
    if (row.m_error) {
        EXPECT_EQ(exceptions.front(), row.m_error);
    }
    EXPECT_TRUE(client.Errors().empty());
    EXPECT_TRUE(client.Payloads().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    ClientFailureTest,
    ::testing::Values(FailureRow{"unknown_service", "127.0.0.1", "no-such-palaver-service", {}},
                      FailureRow{"refused_numeric", "127.0.0.1", PortText(ClosedPort()),
                                 boost::asio::error::connection_refused},
                      FailureRow{"refused_every_address_of_localhost", "localhost",
                                 PortText(ClosedPort()), boost::asio::error::connection_refused}),
    [](const auto &info) { return std::string(info.param.m_name); });

TEST(ClientTest, TriesTheResolvedAddressesInTurn)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    error_code error;
    const auto endpoints =
        resolver.resolve("localhost", "0", tcp::resolver::address_configured, error);
    if (error || endpoints.size() < 2)
        GTEST_SKIP() << "localhost has fewer than two addresses here";
    // Only the last address listens; the ones before it refuse.
    tcp::endpoint last;
    for (const auto &entry : endpoints)
        last = entry.endpoint();
    CListenSocket listener(last.address().to_string().c_str());
    ASSERT_TRUE(listener.Valid());
    CRecordingClient client;
    client.Connect("localhost", PortText(listener.Port()));
    EXPECT_TRUE(Send(client, "through"));
    CPeer server = listener.Accept();
    const auto got = server.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("through"));
    EXPECT_EQ(client.Callbacks(), 0u);
}

TEST(ClientTest, ServerCloseReportsEndOfFileOnce)
{
    CListenSocket listener;
    CRecordingClient client;
    client.Connect("127.0.0.1", PortText(listener.Port()));
    CPeer server = listener.Accept();
    server.Close();
    ASSERT_TRUE(WaitFor([&] { return !client.Errors().empty(); }));
    // The connection has ended: Send still succeeds and goes nowhere.
    EXPECT_TRUE(Send(client, "lost"));
    client.Close();
    EXPECT_EQ(client.Errors(), std::vector<error_code>{boost::asio::error::eof});
    EXPECT_TRUE(client.Exceptions().empty());
}

struct CloseRow
{
    const char *m_name;
    bool m_listening;
};

void PrintTo(const CloseRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class ClientCloseTest : public ::testing::TestWithParam<CloseRow>
{
};

TEST_P(ClientCloseTest, CloseRightAfterConnectWaitsForTheAttemptAndReportsItsEnd)
{
    CListenSocket listener;
    const std::uint16_t port = GetParam().m_listening ? listener.Port() : ClosedPort();
    CRecordingClient client;
    client.Connect("127.0.0.1", PortText(port));
    client.Close();
    // Everything is reported before Close returns: the aborted connection, or the failed attempt.
    if (GetParam().m_listening) {
        EXPECT_EQ(client.Errors(), std::vector<error_code>{boost::asio::error::operation_aborted});
        EXPECT_TRUE(client.Exceptions().empty());
        CPeer server = listener.Accept();
        EXPECT_EQ(server.WaitEnd(), CPeer::End::Eof);
    } else {
        EXPECT_EQ(client.Exceptions(),
                  std::vector<error_code>{boost::asio::error::connection_refused});
        EXPECT_TRUE(client.Errors().empty());
    }
    const std::size_t callbacks = client.Callbacks();
    client.Close();
    EXPECT_EQ(client.Callbacks(), callbacks);
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         ClientCloseTest,
                         ::testing::Values(CloseRow{"connected", true}, CloseRow{"refused", false}),
                         [](const auto &info) { return std::string(info.param.m_name); });

TEST(ClientTest, ASecondConnectClosesTheFirstAndWorks)
{
    CListenSocket first;
    CListenSocket second;
    CRecordingClient client;
    client.Connect("127.0.0.1", PortText(first.Port()));
    CPeer one = first.Accept();
    ASSERT_TRUE(one.Send(Frame("one")));
    ASSERT_TRUE(WaitFor([&] { return client.Payloads().size() == 1; }));
    EXPECT_TRUE(Send(client, "queued for the first"));

    client.Connect("127.0.0.1", PortText(second.Port()));
    EXPECT_TRUE(Send(client, "to the second"));
    CPeer two = second.Accept();
    const auto got = two.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ToBytes("to the second"));
    ASSERT_TRUE(two.Send(Frame("two")));
    ASSERT_TRUE(WaitFor([&] { return client.Payloads().size() == 2; }));
    EXPECT_EQ(client.Payloads(), (std::vector<Bytes>{ToBytes("one"), ToBytes("two")}));
    EXPECT_EQ(client.Errors(), std::vector<error_code>{boost::asio::error::operation_aborted});
    EXPECT_NE(one.WaitEnd(), CPeer::End::Open);
}

TEST(ClientTest, AnOverlongHeaderFailsTheConnection)
{
    CListenSocket listener;
    CRecordingClient client;
    CChat::CLimits limits;
    limits.m_maxFrame = 8;
    client.SetLimits(limits);
    client.Connect("127.0.0.1", PortText(listener.Port()));
    CPeer server = listener.Accept();
    Bytes wire = Frame("12345678");
    const Bytes tooLong = Frame("123456789");
    wire.insert(wire.end(), tooLong.begin(), tooLong.end());
    ASSERT_TRUE(server.Send(wire));
    ASSERT_TRUE(WaitFor([&] { return !client.Errors().empty(); }));
    EXPECT_EQ(client.Errors(), std::vector<error_code>{boost::asio::error::message_size});
    EXPECT_EQ(client.Payloads(), std::vector<Bytes>{ToBytes("12345678")});
    EXPECT_NE(server.WaitEnd(), CPeer::End::Open);
}

} // namespace
