// palaver-relay's --listen and --log: the addresses it listens on and what its stdout shows.

#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

// Whether this machine has an IPv6 loopback to listen on.
bool HaveIPv6Loopback()
{
    return CListenSocket("::1").Valid();
}

// a sends the text; b and a itself (the relay sends to the sender too) receive it unchanged.
void ExpectRelayed(CPeer &a, CPeer &b, const std::string &text)
{
    ASSERT_TRUE(a.Send(Frame(text)));
    for (CPeer *peer : {&b, &a}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), text);
    }
}

TEST(RelayListen, PeersOnIPv6AndIPv4LoopbackHearEachOther)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    CRelayProcess relay({"--listen", "::1", "--listen", "127.0.0.1", "--port", "0"});
    const std::uint16_t six = relay.WaitListening("[::1]");
    const std::uint16_t four = relay.WaitListening("127.0.0.1");
    ASSERT_NE(six, 0);
    ASSERT_NE(four, 0);
    CPeer a = CPeer::Connect(six, "::1");
    CPeer b = CPeer::Connect(four, "127.0.0.1");
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(b.Valid());
    // Each is in the window's log before either sends, so both are sessions of one set.
    std::vector<std::string> seen;
    ASSERT_TRUE(relay.Out().Until(std::regex("::1 +>Accept"), &seen));
    ASSERT_TRUE(relay.Out().Until(std::regex("127\\.0\\.0\\.1 +>Accept"), &seen));
    ExpectRelayed(a, b, "from six");
    ExpectRelayed(b, a, "from four");
    EXPECT_EQ(relay.Stop(), 0);
}

TEST(RelayListen, IPv6AnyTakesIPv4PeersUnlessIPv4AnyIsListedToo)
{
    if (!HaveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    {
        CRelayProcess relay({"--listen", "::", "--port", "0", "--log", "events"});
        const std::uint16_t port = relay.WaitListening("[::]");
        ASSERT_NE(port, 0);
        CPeer four = CPeer::Connect(port, "127.0.0.1");
        ASSERT_TRUE(four.Valid()) << "this system keeps :: to IPv6";
        // The events name an IPv4 peer as IPv4, not as an IPv6 mapped address.
        const std::string at = "127.0.0.1:" + std::to_string(four.LocalPort());
        EXPECT_TRUE(relay.Out().Until(std::regex("#1 " + at + " *>Accept")));
        CPeer six = CPeer::Connect(port, "::1");
        ASSERT_TRUE(six.Valid());
        ExpectRelayed(four, six, "one set of clients");
        EXPECT_EQ(relay.Stop(), 0);
    }
    // Both on one port: :: stays IPv6 only, else 0.0.0.0 could not be opened beside it.
    std::string port;
    {
        const CListenSocket probe("127.0.0.1"); // a free port, free again once closed
        ASSERT_TRUE(probe.Valid());
        port = std::to_string(probe.Port());
    }
    CRelayProcess relay({"--listen", "::", "--listen", "0.0.0.0", "--port", port});
    EXPECT_NE(relay.WaitListening("[::]"), 0);
    EXPECT_NE(relay.WaitListening("0.0.0.0"), 0);
    EXPECT_EQ(relay.Stop(), 0);
}

// A service may start before the network has its addresses: an explicit address the machine
// does not have (yet) is listened on all the same. The documentation addresses are on no
// machine; nothing is sent to them, the relay only listens.
TEST(RelayListen, AnAddressTheMachineDoesNotHaveYetIsListenedOn)
{
    const struct
    {
        const char *address;
        const char *written; // as the listening line writes it
    } cases[] = {{"192.0.2.1", "192.0.2.1"}, {"2001:db8::1", "[2001:db8::1]"}};
    for (const auto &c : cases) {
        if (std::string(c.address).find(':') != std::string::npos && !HaveIPv6Loopback())
            continue;
        CRelayProcess relay({"--listen", c.address, "--listen", "127.0.0.1", "--port", "0"});
        EXPECT_NE(relay.WaitListening(c.written), 0) << c.address << ": " << relay.Err().All();
        const std::uint16_t loopback = relay.WaitListening("127.0.0.1");
        ASSERT_NE(loopback, 0) << c.address;
        CPeer a = CPeer::Connect(loopback);
        CPeer b = CPeer::Connect(loopback);
        ASSERT_TRUE(a.Valid());
        ASSERT_TRUE(b.Valid());
        ExpectRelayed(a, b, std::string("beside ") + c.address);
        EXPECT_EQ(relay.Stop(), 0) << c.address;
    }
}

TEST(RelayListen, AnAddressInUseEndsTheRelayWithStatusOne)
{
    CListenSocket taken("127.0.0.1");
    ASSERT_TRUE(taken.Valid());
    CRelayProcess relay(
        {"--listen", "127.0.0.2", "--listen", "127.0.0.1", "--port", std::to_string(taken.Port())});
    EXPECT_EQ(relay.Wait(), 1);
    const std::string err = relay.Err().Rest();
    EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) + ": "),
              std::string::npos)
        << err;
}

TEST(RelayListen, BadValuesAreRefusedWithStatusTwo)
{
    const struct
    {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--listen", "1.2.3"}, "invalid listen address '1.2.3'"},
        {{"--listen=::g"}, "invalid listen address '::g'"},
        {{"--listen", "localhost"}, "invalid listen address 'localhost'"},
        {{"--listen"}, "option '--listen' needs a value"},
        {{"--log", "loud"}, "invalid log mode 'loud' (window, events or none)"},
        {{"--log="}, "invalid log mode ''"},
        {{"--monitor", "::1:9100"}, "invalid monitor address '::1:9100'"},
        {{"--monitor", "127.0.0.1"}, "invalid monitor address '127.0.0.1'"},
        {{"--monitor", "127.0.0.1:65536"}, "invalid monitor address '127.0.0.1:65536'"},
        {{"--threads", "many"}, "invalid thread count 'many' (1 to 256, or 0 for one per core)"},
        {{"--threads=257"}, "invalid thread count '257'"},
        {{"--threads", "-1"}, "invalid thread count '-1'"},
        {{"--threads"}, "option '--threads' needs a value"},
        {{"--history", "all"}, "invalid message count 'all' for '--history'"},
        {{"--history-bytes=0"}, "invalid byte count '0' for '--history-bytes'"},
    };
    for (const auto &c : cases) {
        CRelayProcess relay(c.args);
        EXPECT_EQ(relay.Wait(), 2) << c.args[0];
        const std::string err = relay.Err().Rest();
        EXPECT_NE(err.find("palaver-relay: " + c.message), std::string::npos) << err;
        EXPECT_EQ(relay.Out().Rest(), "") << c.args[0];
    }
}

TEST(RelayLog, EventsNumberConnectionsAndNeverShowAMessage)
{
    CRelayProcess relay({"--log", "events", "--listen", "127.0.0.1", "--port", "0"});
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    ASSERT_TRUE(a.Valid());
    const std::string aAt = "127.0.0.1:" + std::to_string(a.LocalPort());
    ASSERT_TRUE(relay.Out().Until(std::regex("#1 " + aAt + " *>Accept")));
    CPeer b = CPeer::Connect(port);
    ASSERT_TRUE(b.Valid());
    const std::string bAt = "127.0.0.1:" + std::to_string(b.LocalPort());
    ASSERT_TRUE(relay.Out().Until(std::regex("#2 " + bAt + " *>Accept")));

    const std::string secret = "the text of a message";
    ExpectRelayed(a, b, secret);
    ExpectRelayed(b, a, secret);
    // Each disconnection names its session's number and peer, with the window's error text.
    a.Close();
    std::vector<std::string> seen;
    ASSERT_TRUE(relay.Out().Until(std::regex("#1 " + aAt + " *>.+"), &seen));
    EXPECT_EQ(seen.back().find(">Accept"), std::string::npos);
    b.Reset();
    ASSERT_TRUE(relay.Out().Until(std::regex("#2 " + bAt + " *>.+"), &seen));
    // A new connection gets the next number, never a reused one.
    CPeer c = CPeer::Connect(port);
    ASSERT_TRUE(c.Valid());
    ASSERT_TRUE(relay.Out().Until(std::regex("#3 127\\.0\\.0\\.1:[0-9]+ *>Accept"), &seen));
    EXPECT_EQ(relay.Stop(), 0);
    const std::string rest = relay.Out().Rest();
    for (const auto &line : seen)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(rest.find(secret), std::string::npos) << rest;
    // Only the three events waited for: nothing for the messages, nor for the aborted writes
    // that may follow a session's failure.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(RelayLog, NonePrintsNothing)
{
    CRelayProcess relay({"--log", "none", "--port", "0"});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    CPeer a = CPeer::Connect(port);
    CPeer b = CPeer::Connect(port);
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(b.Valid());
    // Both accepts were handled before the message was relayed: in the window's log each of
    // the three would be a line.
    ExpectRelayed(a, b, "nobody reads this on stdout");
    EXPECT_EQ(relay.Stop(), 0);
    EXPECT_EQ(relay.Out().Rest(), "");
}

} // namespace
