#include "chat/admission.h"

#include "chat/server.h"

#include "peer.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using CChat::CAdmission;
using CChat::CAdmissionGate;
using CChat::CNetwork;
using CChat::CRefusal;
using Kind = CServerEvent::Kind;

boost::asio::ip::address Address(const char *text)
{
    return boost::asio::ip::make_address(text);
}

CNetwork Network(const char *text)
{
    std::string error;
    const auto network = CNetwork::Parse(text, error);
    EXPECT_TRUE(network) << text << ": " << error;
    return *network;
}

// --- Networks, rules and counts, without sockets --------------------------------------------

TEST(Network, ParsesNetworksAndBareAddressesAndSaysWhatIsWrongWithTheRest)
{
    const struct
    {
        const char *text;
        const char *read; // as Text() gives it back; null: refused
    } cases[] = {
        {"192.168.0.0/24", "192.168.0.0/24"},
        {"10.1.2.3", "10.1.2.3/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd00::/8", "fd00::/8"},
        {"::1", "::1/128"},
        {"2001:db8::/33", "2001:db8::/33"},
        // A mapped IPv6 network is the IPv4 network it maps, as its peers are matched.
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"", nullptr},
        {"/24", nullptr},
        {"192.168.0.0/", nullptr},
        {"192.168.0.0/33", nullptr},
        {"fd00::/129", nullptr},
        {"192.168.0.0/+8", nullptr},
        {"192.168.0.0/8x", nullptr},
        {"10.0.0.0/8/8", nullptr},
        {"192.168.0.1/24", nullptr}, // bits past the prefix: a typo, not a network
        {"fd00::1/8", nullptr},
        {"example.org", nullptr},
        {"fe80::1%lo", nullptr},
        {" 10.0.0.1", nullptr},
        {"256.0.0.0/8", nullptr},
    };
    for (const auto &c : cases) {
        std::string error;
        const auto network = CNetwork::Parse(c.text, error);
        if (c.read) {
            ASSERT_TRUE(network) << c.text << ": " << error;
            EXPECT_EQ(network->Text(), c.read) << c.text;
        } else {
            EXPECT_FALSE(network) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
    std::string error;
    CNetwork::Parse("192.168.0.1/24", error);
    EXPECT_NE(error.find("192.168.0.0/24"), std::string::npos) << error;
}

TEST(Network, ContainsTheAddressesOfItsPrefixAndMatchesMappedPeersAsIPv4)
{
    const struct
    {
        const char *network;
        const char *address;
        bool within;
    } cases[] = {
        {"192.168.0.0/24", "192.168.0.255", true},
        {"192.168.0.0/24", "192.168.1.0", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.3", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true}, // an IPv4 peer of a dual-stack socket
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"::ffff:10.0.0.0/104", "10.9.9.9", true},
        {"::/0", "::ffff:10.1.2.3", false}, // which is IPv4, not IPv6
        {"::/0", "2001:db8::1", true},
        {"fd00::/8", "fdab::1", true},
        {"fd00::/8", "fe00::", false},
        {"2001:db8::/33", "2001:db8:7fff:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Network(c.network).Contains(Address(c.address)), c.within)
            << c.network << " " << c.address;
}

TEST(Admission, ADenialAlwaysWinsAndAnAllowListKeepsOnlyItsMatches)
{
    CAdmission open;
    EXPECT_TRUE(open.Open());
    EXPECT_TRUE(open.Allows(Address("198.51.100.1")));

    CAdmission rules;
    rules.m_allow = {Network("10.0.0.0/8"), Network("fd00::/8")};
    rules.m_deny = {Network("10.0.0.5"), Network("fd00:bad::/32")};
    const struct
    {
        const char *address;
        bool allowed;
    } cases[] = {
        {"10.0.0.6", true},  {"10.0.0.5", false},         {"::ffff:10.0.0.5", false},
        {"11.0.0.1", false}, {"fd00:1::1", true},         {"fd00:bad::1", false},
        {"::1", false},      {"::ffff:10.200.0.1", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rules.Allows(Address(c.address)), c.allowed) << c.address;

    CAdmission denyOnly;
    denyOnly.m_deny = {Network("127.0.0.2")};
    EXPECT_FALSE(denyOnly.Allows(Address("127.0.0.2")));
    EXPECT_TRUE(denyOnly.Allows(Address("127.0.0.3")));
}

TEST(AdmissionGate, CountsPerAddressAndInAllAndTicketsGiveTheirPlacesBackOnce)
{
    CAdmission rules;
    rules.m_deny = {Network("192.0.2.66")};
    rules.m_maxPerAddress = 2;
    rules.m_maxClients = 3;
    const auto gate = std::make_shared<CAdmissionGate>(rules);
    const auto a = Address("192.0.2.1");
    const auto b = Address("192.0.2.2");
    const auto c = Address("192.0.2.3");

    CAdmissionGate::CTicket a1, a2, a3, b1, c1;
    EXPECT_EQ(gate->Admit(a, a1), std::nullopt);
    EXPECT_EQ(gate->Admit(Address("::ffff:192.0.2.1"), a2), std::nullopt); // the same address
    EXPECT_EQ(gate->Admit(a, a3), CRefusal::TooManyFromAddress);
    EXPECT_EQ(gate->Admit(b, b1), std::nullopt);
    EXPECT_EQ(gate->Admit(c, c1), CRefusal::RoomFull);
    EXPECT_EQ(gate->Admit(Address("192.0.2.66"), c1), CRefusal::NotAllowed);
    EXPECT_EQ(gate->Holding(a), 2u);
    EXPECT_EQ(gate->Holding(), 3u);

    a1.Release();
    a1.Release(); // once only
    EXPECT_EQ(gate->Holding(a), 1u);
    EXPECT_EQ(gate->Admit(c, c1), std::nullopt);
    {
        const CAdmissionGate::CTicket moved = std::move(a2);
        a2.Release(); // the moved-from ticket holds nothing
        EXPECT_EQ(gate->Holding(a), 1u);
    }
    EXPECT_EQ(gate->Holding(a), 0u);
    b1 = CAdmissionGate::CTicket();
    EXPECT_EQ(gate->Holding(), 1u);
}

TEST(RefusalThrottle, ReportsOnceASecondPerAddressWithinBoundedMemory)
{
    CChat::CRefusalThrottle throttle;
    const auto t0 = std::chrono::steady_clock::now();
    const auto a = Address("192.0.2.1");
    EXPECT_TRUE(throttle.Report(a, t0));
    EXPECT_FALSE(throttle.Report(a, t0 + 999ms));
    EXPECT_FALSE(throttle.Report(Address("::ffff:192.0.2.1"), t0 + 500ms));
    EXPECT_TRUE(throttle.Report(Address("192.0.2.2"), t0 + 500ms));
    EXPECT_TRUE(throttle.Report(a, t0 + 1s));
    EXPECT_FALSE(throttle.Report(a, t0 + 1500ms));

    // A flood from more addresses than it remembers: the new ones go unreported until the
    // oldest are a second old.
    CChat::CRefusalThrottle flooded;
    const auto many = [](std::size_t i) {
        return boost::asio::ip::address_v4(0x0a000000u + std::uint32_t(i));
    };
    for (std::size_t i = 0; i < CChat::CRefusalThrottle::kMostAddresses; ++i)
        ASSERT_TRUE(flooded.Report(many(i), t0));
    EXPECT_FALSE(flooded.Report(many(CChat::CRefusalThrottle::kMostAddresses), t0 + 500ms));
    EXPECT_TRUE(flooded.Report(many(CChat::CRefusalThrottle::kMostAddresses), t0 + 1s));
    EXPECT_TRUE(flooded.Report(many(0), t0 + 1s + 1ms)); // forgotten, so reported anew
}

// --- The server's accept path, with peers from other loopback addresses ---------------------

struct CRefused
{
    std::string m_address;
    std::uint16_t m_port;
    CRefusal m_why;
};

class CAdmittingServer : public CRecordingServer
{
public:
    ~CAdmittingServer() override { Stop(); }

    std::vector<CRefused> Refused() const
    {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    bool WaitRefused(std::size_t count)
    {
        return WaitFor([&] { return Refused().size() >= count; });
    }
    // Whether a session from the peer at address:port was ever accepted.
    bool Accepted(const std::string &address, std::uint16_t port) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_accepted.begin(), m_accepted.end(),
                         address + " " + std::to_string(port)) != m_accepted.end();
    }

protected:
    void OnAccept(boost::asio::ip::tcp::socket &socket) override
    {
        boost::system::error_code error;
        const auto peer = socket.remote_endpoint(error);
        {
            std::lock_guard lock(m_mutex);
            m_accepted.push_back(CChat::PlainAddress(peer.address()).to_string() + " " +
                                 std::to_string(peer.port()));
        }
        CRecordingServer::OnAccept(socket);
    }

    void OnRefuse(const boost::asio::ip::tcp::endpoint &peer, CRefusal why) override
    {
        std::lock_guard lock(m_mutex);
        m_refused.push_back({peer.address().to_string(), peer.port(), why});
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CRefused> m_refused;
    std::vector<std::string> m_accepted; // "address port"
};

class AdmissionServerTest : public testing::Test
{
protected:
    void Start(const CAdmission &admission, unsigned threads = 1)
    {
        m_server.SetAdmission(admission);
        m_server.SetThreads(threads);
        m_server.Start(0);
        m_port = m_server.WaitListening();
        ASSERT_NE(m_port, 0);
    }

    // A peer from the loopback address from, whose session the server has accepted.
    CPeer Join(const char *from)
    {
        const std::size_t accepted = m_server.Events(Kind::Accept).size();
        CPeer peer = CPeer::Connect(m_port, "127.0.0.1", from);
        EXPECT_TRUE(peer.Valid()) << from;
        EXPECT_TRUE(m_server.WaitEvents(Kind::Accept, accepted + 1)) << from;
        return peer;
    }

    // A peer from the loopback address from, which the server refuses for why.
    void ExpectRefused(const char *from, CRefusal why)
    {
        const std::size_t refused = m_server.Refused().size();
        CPeer peer = CPeer::Connect(m_port, "127.0.0.1", from);
        ASSERT_TRUE(peer.Valid()) << from; // the system accepts it; then the server closes it
        ASSERT_TRUE(m_server.WaitRefused(refused + 1)) << from;
        const CRefused last = m_server.Refused().back();
        EXPECT_EQ(last.m_address, from);
        EXPECT_EQ(last.m_port, peer.LocalPort());
        EXPECT_EQ(last.m_why, why) << from;
        EXPECT_TRUE(peer.EndsWithoutAByte()) << from;
        EXPECT_FALSE(m_server.Accepted(from, peer.LocalPort())) << from;
    }

    CAdmittingServer m_server;
    std::uint16_t m_port = 0;
};

TEST_F(AdmissionServerTest, ARefusedPeerGetsNothingOfTheRoomAndWhatItSendsReachesNobody)
{
    CAdmission admission;
    admission.m_allow = {Network("127.0.0.0/8")};
    admission.m_deny = {Network("127.0.0.3")};
    Start(admission);
    CPeer member = Join("127.0.0.2");
    ASSERT_TRUE(member.Send(Frame("before")));
    ASSERT_TRUE(member.ReadFrame());

    // It speaks at once, before the server has even looked at it.
    const std::size_t refused = m_server.Refused().size();
    CPeer intruder = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(intruder.Valid());
    ASSERT_TRUE(intruder.Send(Frame("intruder")));
    ASSERT_TRUE(m_server.WaitRefused(refused + 1));
    EXPECT_EQ(m_server.Refused().back().m_why, CRefusal::NotAllowed);
    EXPECT_TRUE(intruder.EndsWithoutAByte());

    // The room goes on, and never heard the intruder.
    ASSERT_TRUE(member.Send(Frame("after")));
    const auto next = member.ReadFrame();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, ToBytes("after"));
    const auto received = m_server.Events(Kind::Receive);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].m_payload, ToBytes("after"));
    EXPECT_FALSE(m_server.Accepted("127.0.0.3", intruder.LocalPort()));
}

TEST_F(AdmissionServerTest, LimitsHoldOverEveryThreadAndFreeUpWhenSessionsEnd)
{
    CAdmission admission;
    admission.m_maxPerAddress = 2;
    admission.m_maxClients = 3;
    Start(admission, 3);
    CPeer a1 = Join("127.0.0.2");
    CPeer a2 = Join("127.0.0.2");
    ExpectRefused("127.0.0.2", CRefusal::TooManyFromAddress);
    CPeer b1 = Join("127.0.0.3");
    ExpectRefused("127.0.0.4", CRefusal::RoomFull);
    ExpectRefused("127.0.0.3", CRefusal::RoomFull);

    // A session that ends gives its place back before its end is reported.
    const std::size_t errors = m_server.Events(Kind::Error).size();
    a1.Close();
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, errors + 1));
    CPeer c1 = Join("127.0.0.4");
    ExpectRefused("127.0.0.5", CRefusal::RoomFull);
    a2.Reset();
    b1.Close();
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, errors + 3));
    CPeer a3 = Join("127.0.0.2");
    CPeer a4 = Join("127.0.0.2");
    ExpectRefused("127.0.0.2", CRefusal::TooManyFromAddress);

    // And every admitted session is one of the room.
    ASSERT_TRUE(a3.Send(Frame("all")));
    for (CPeer *peer : {&c1, &a3, &a4}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ToBytes("all"));
    }
}

TEST_F(AdmissionServerTest, AnIPv4PeerOfADualStackListenerMatchesTheIPv4Rules)
{
    CAdmission admission;
    admission.m_allow = {Network("127.0.0.2"), Network("::1")};
    m_server.SetAdmission(admission);
    m_server.Start({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v6::any(), 0)});
    m_port = m_server.WaitListening();
    ASSERT_NE(m_port, 0);
    CPeer v4 = Join("127.0.0.2");
    const std::size_t accepted = m_server.Events(Kind::Accept).size();
    CPeer v6 = CPeer::Connect(m_port, "::1");
    ASSERT_TRUE(v6.Valid());
    EXPECT_TRUE(m_server.WaitEvents(Kind::Accept, accepted + 1));
    // Reported as the IPv4 address it is, not as ::ffff:127.0.0.3.
    ExpectRefused("127.0.0.3", CRefusal::NotAllowed);
}

} // namespace
