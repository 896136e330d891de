// palaver-relay's admission end to end, reached from other loopback source addresses: who may
// connect (--allow, --deny), how many (--max-per-address, --max-clients), what a refused peer
// gets (nothing) and what the logs and the monitor say of it; and a cluster whose Redis
// requires a password (--cluster-password-file).

#include "http_get.h"
#include "redis_server.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

// The events log's line for a peer: its address and port padded to 21, '>', what happened.
std::string EventText(const char *address, const CPeer &peer, const std::string &what)
{
    std::string endpoint = std::string(address) + ":" + std::to_string(peer.LocalPort());
    endpoint.resize(std::max<std::size_t>(endpoint.size(), 21), ' ');
    return endpoint + ">" + what;
}

// A relay on 127.0.0.1 logging events, with a monitor, given the admission's options.
class RelayAccess : public ::testing::Test
{
protected:
    void Start(std::vector<std::string> rules, const char *log = "events")
    {
        std::vector<std::string> args{"--port", "0", "--listen",  "127.0.0.1",
                                      "--log",  log, "--monitor", "127.0.0.1:0"};
        args.insert(args.end(), rules.begin(), rules.end());
        m_relay =
            std::make_unique<CRelayProcess>(args, CRelayChild{.m_environment = {"LC_ALL=C.UTF-8"}});
        m_monitor = m_relay->WaitMonitor();
        m_port = m_relay->WaitListening();
        ASSERT_NE(m_port, 0);
        ASSERT_NE(m_monitor, 0);
    }

    // A client from address that the relay has accepted.
    CPeer Join(const char *address)
    {
        CPeer peer = CPeer::Connect(m_port, "127.0.0.1", address);
        EXPECT_TRUE(peer.Valid()) << address;
        std::string escaped = address;
        for (std::size_t at = escaped.find('.'); at != escaped.npos; at = escaped.find('.', at + 2))
            escaped.insert(at, "\\");
        EXPECT_TRUE(m_relay->Out().Until(std::regex(
            "#[0-9]+ " + escaped + ":" + std::to_string(peer.LocalPort()) + " *>Accept")))
            << address;
        return peer;
    }

    // A client from address that the relay refuses at once, saying what.
    void ExpectRefused(const char *address, const std::string &what)
    {
        CPeer peer = CPeer::Connect(m_port, "127.0.0.1", address);
        ASSERT_TRUE(peer.Valid()) << address;
        EXPECT_TRUE(m_relay->Out().Until(EventText(address, peer, what))) << address;
        EXPECT_TRUE(peer.EndsWithoutAByte()) << address;
    }

    long long Refused(const std::string &reason)
    {
        const std::string metrics = Get(m_monitor, "/metrics").m_body;
        const std::string sample = "palaver_relay_refused_total{reason=\"" + reason + "\"} ";
        const auto at = metrics.find(sample);
        return at == metrics.npos ? -1 : std::stoll(metrics.substr(at + sample.size()));
    }

    std::unique_ptr<CRelayProcess> m_relay;
    std::uint16_t m_port = 0;
    std::uint16_t m_monitor = 0;
};

TEST_F(RelayAccess, ARefusedPeerGetsNoByteOfTheRoomAndItsBytesReachNobody)
{
    Start({"--allow", "127.0.0.0/8", "--deny", "127.0.0.3", "--deny=127.0.0.4"});
    CPeer member = Join("127.0.0.2");

    // The intruder speaks as soon as it is connected.
    CPeer intruder = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(intruder.Valid());
    ASSERT_TRUE(intruder.Send(Frame("intruder")));
    std::vector<std::string> seen;
    ASSERT_TRUE(
        m_relay->Out().Until(EventText("127.0.0.3", intruder, "refused: not allowed"), &seen));
    EXPECT_TRUE(intruder.EndsWithoutAByte());
    ASSERT_TRUE(member.Send(Frame("member")));
    const auto got = member.ReadFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "member");
    EXPECT_TRUE(WaitFor([&] { return Refused("not_allowed") == 1; }));
    const std::string varz = Get(m_monitor, "/varz").m_body;
    EXPECT_NE(varz.find("\"refused\": {\"not_allowed\": 1, \"too_many_from_address\": 0, "
                        "\"room_full\": 0}"),
              std::string::npos)
        << varz;
    EXPECT_EQ(JsonNumber(varz, "connections"), 1) << varz;
    EXPECT_EQ(JsonNumber(varz, "frames_in"), 1) << varz;
}

// A peer refused again and again is one line a second; another address has lines of its own,
// and the monitor counts every refusal.
TEST_F(RelayAccess, TheEventsLogSaysARefusedAddressOnceASecond)
{
    Start({"--deny", "127.0.0.3", "--deny", "127.0.0.4"});
    const std::regex refused3("127\\.0\\.0\\.3:[0-9]+ +>refused: not allowed");
    const auto first = std::chrono::steady_clock::now();
    CPeer peer = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.3");
    ASSERT_TRUE(m_relay->Out().Until(refused3));
    long long tries = 1;
    ExpectRefused("127.0.0.4", "refused: not allowed");
    // Refused at least a second later than the first, whatever came in between.
    bool again = false;
    for (int round = 0; round < 100 && !again; ++round) {
        CPeer next = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.3");
        ASSERT_TRUE(next.Valid());
        ++tries;
        again = bool(m_relay->Out().Until(refused3, nullptr, 50ms));
    }
    ASSERT_TRUE(again);
    EXPECT_GE(std::chrono::steady_clock::now() - first, 1s);
    EXPECT_GT(tries, 2);
    EXPECT_TRUE(WaitFor([&] { return Refused("not_allowed") == tries + 1; }))
        << Refused("not_allowed") << " of " << tries + 1;
}

TEST_F(RelayAccess, LimitsOverSeveralThreadsFreeUpWhenSessionsEnd)
{
    Start({"--max-per-address", "1", "--max-clients=2", "--threads", "2"});
    CPeer a = Join("127.0.0.2");
    ExpectRefused("127.0.0.2", "refused: too many from this address");
    CPeer b = Join("127.0.0.3");
    ExpectRefused("127.0.0.4", "refused: room full");
    a.Close();
    ASSERT_TRUE(m_relay->Out().Until(std::regex("#1 127\\.0\\.0\\.2:[0-9]+ +>End of file")));
    CPeer c = Join("127.0.0.4");
    // (127.0.0.2 would be refused unsaid: within a second of its last refusal.)
    ExpectRefused("127.0.0.5", "refused: room full");
    ASSERT_TRUE(c.Send(Frame("both")));
    for (CPeer *peer : {&b, &c}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), "both");
    }
    EXPECT_EQ(Refused("too_many_from_address"), 1);
    EXPECT_TRUE(WaitFor([&] { return Refused("room_full") == 2; }));
}

// --log window shows what a server window shows: the address, and the refusal in Japanese.
TEST_F(RelayAccess, TheWindowLogShowsTheServerWindowsLine)
{
    Start({"--allow", "127.0.0.2"}, "window");
    CPeer member = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(m_relay->Out().Until("127.0.0.2      >Accept"));
    CPeer intruder = CPeer::Connect(m_port, "127.0.0.1", "127.0.0.3");
    EXPECT_TRUE(m_relay->Out().Until(
        "127.0.0.3      >接続を拒否しました (許可されていないアドレスです)。"));
    EXPECT_TRUE(intruder.EndsWithoutAByte());
}

TEST(RelayAccessOptions, BadRulesAndSecretFilesAreRefusedAtStart)
{
    char name[] = "/tmp/palaver-password-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string readable = name;
    std::ofstream(readable) << "hunter2-the-secret\n";
    ::chmod(readable.c_str(), 0644);
    const struct
    {
        std::vector<std::string> m_args;
        std::string m_said; // in stderr
    } rows[] = {
        {{"--allow", "10.0.0.1/8"}, "invalid network '10.0.0.1/8' for '--allow'"},
        {{"--deny", "example.org"}, "invalid network 'example.org' for '--deny'"},
        {{"--allow"}, "needs a value"},
        {{"--max-clients", "-1"}, "invalid count '-1' for '--max-clients'"},
        {{"--max-per-address=x"}, "invalid count 'x' for '--max-per-address'"},
        {{"--cluster-password-file", readable}, "needs '--cluster'"},
        {{"--port", "0", "--cluster", "redis://127.0.0.1:1/room", "--cluster-password-file",
          readable},
         readable},
    };
    for (const auto &row : rows) {
        CRelayProcess relay(row.m_args);
        EXPECT_EQ(relay.Wait(), 2) << row.m_args.front();
        const std::string err = relay.Err().Rest();
        EXPECT_NE(err.find(row.m_said), std::string::npos) << err;
        EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    }
    CRelayProcess help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    const std::string usage = help.Out().Rest();
    for (const char *option : {"--allow CIDR", "--deny CIDR", "--max-per-address N",
                               "--max-clients N", "--cluster-password-file FILE"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    std::remove(readable.c_str());
}

// --- A cluster whose Redis requires a password ----------------------------------------------

class RelayClusterPassword : public ::testing::Test
{
protected:
    static constexpr const char *kPassword = "correct-horse-battery-staple-7";

    void SetUp() override
    {
        if (!CRedisServer::Available())
            GTEST_SKIP() << kRedisServer << " is missing (Debian's redis-server package)";
        m_redis = std::make_unique<CRedisServer>(std::vector<std::string>{}, kPassword);
        ASSERT_NE(m_redis->Port(), 0) << "redis-server did not answer: " << m_redis->Failure();
    }
    void TearDown() override
    {
        for (const auto &file : m_files)
            std::remove(file.c_str());
    }

    // A private file whose first line is password.
    std::string PasswordFile(const std::string &password)
    {
        char name[] = "/tmp/palaver-password-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        const std::string line = password + "\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
        ::close(fd);
        m_files.emplace_back(name);
        return name;
    }

    std::unique_ptr<CRelayProcess> StartRelay(const std::string &password,
                                              std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--port",
                                      "0",
                                      "--listen",
                                      "127.0.0.1",
                                      "--log",
                                      "events",
                                      "--monitor",
                                      "127.0.0.1:0",
                                      "--cluster",
                                      m_redis->Url("room"),
                                      "--cluster-password-file",
                                      PasswordFile(password)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<CRelayProcess>(std::move(args));
    }

    // The relay's port, and its monitor's, from the listening lines on stderr (in any order
    // with the cluster's), up to the line that matches state.
    static void WaitStarted(CRelayProcess &relay,
                            const std::regex &state,
                            std::uint16_t &port,
                            std::uint16_t &monitor)
    {
        const std::regex listening(
            "palaver-relay: (monitor )?listening on 127\\.0\\.0\\.1:([0-9]+)");
        bool reached = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!(reached && port && monitor) && std::chrono::steady_clock::now() < deadline) {
            const auto line = relay.Err().Next();
            if (!line)
                break;
            std::smatch match;
            if (std::regex_match(*line, state))
                reached = true;
            else if (std::regex_match(*line, match, listening))
                (match[1].matched ? monitor : port) = std::uint16_t(std::stoi(match[2]));
        }
        EXPECT_TRUE(reached);
    }

    std::unique_ptr<CRedisServer> m_redis;
    std::vector<std::string> m_files;
};

TEST_F(RelayClusterPassword, TheRightPasswordRelaysAndAWrongOneIsTheClusterDown)
{
    const std::regex up("palaver-relay: cluster up on redis://127\\.0\\.0\\.1:[0-9]+/room");
    const std::regex refused(
        "palaver-relay: cluster down on redis://127\\.0\\.0\\.1:[0-9]+/room: Redis refused the "
        "cluster password: WRONGPASS.*");
    auto a = StartRelay(kPassword);
    auto b = StartRelay(kPassword);
    const std::string wrong = "not-the-password-42";
    auto c = StartRelay(wrong);
    std::uint16_t portA = 0, portB = 0, portC = 0, monitorA = 0, monitorB = 0, monitorC = 0;
    WaitStarted(*a, up, portA, monitorA);
    WaitStarted(*b, up, portB, monitorB);
    WaitStarted(*c, refused, portC, monitorC);
    ASSERT_TRUE(portA && portB && portC);

    // Through Redis from one relay's client to the other's.
    CPeer fromA = CPeer::Connect(portA);
    CPeer fromB = CPeer::Connect(portB);
    ASSERT_TRUE(a->Out().Until(std::regex("#1 .*>Accept")));
    ASSERT_TRUE(b->Out().Until(std::regex("#1 .*>Accept")));
    ASSERT_TRUE(fromA.Send(Frame("across")));
    for (CPeer *peer : {&fromA, &fromB}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), "across");
    }

    // The relay with the wrong password still serves its own clients, and nothing reaches it
    // from the others.
    CPeer c1 = CPeer::Connect(portC);
    CPeer c2 = CPeer::Connect(portC);
    ASSERT_TRUE(c->Out().Until(std::regex("#2 .*>Accept")));
    ASSERT_TRUE(c1.Send(Frame("alone")));
    for (CPeer *peer : {&c1, &c2}) {
        const auto got = peer->ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), "alone");
    }
    EXPECT_TRUE(fromB.Quiet(200ms));

    // No password anywhere: neither in the logs nor in the monitor's figures.
    const std::string varz = Get(monitorC, "/varz").m_body + Get(monitorA, "/varz").m_body;
    EXPECT_NE(varz.find("\"state\": \"down\""), std::string::npos) << varz;
    for (auto *relay : {a.get(), b.get(), c.get()})
        ASSERT_EQ(relay->Stop(), 0);
    const std::string said =
        a->Err().All() + a->Out().Rest() + b->Err().All() + c->Err().All() + c->Out().Rest() + varz;
    EXPECT_EQ(said.find(kPassword), std::string::npos);
    EXPECT_EQ(said.find(wrong), std::string::npos);
}

// A cluster that keeps its history in Redis reads it through a connection of its own, which gives
// the password too: a client of a relay started later receives what was said before.
TEST_F(RelayClusterPassword, TheHistoryInRedisIsReadWithThePassword)
{
    const std::regex up("palaver-relay: cluster up on redis://127\\.0\\.0\\.1:[0-9]+/room");
    auto a = StartRelay(kPassword, {"--history", "3"});
    std::uint16_t portA = 0, monitorA = 0;
    WaitStarted(*a, up, portA, monitorA);
    ASSERT_TRUE(portA);
    CPeer speaker = CPeer::Connect(portA);
    for (const char *text : {"one", "two", "three", "four"}) {
        ASSERT_TRUE(speaker.Send(Frame(text)));
        const auto got = speaker.ReadFrame();
        ASSERT_TRUE(got);
        ASSERT_EQ(std::string(got->begin(), got->end()), text);
    }

    auto b = StartRelay(kPassword, {"--history", "3"});
    std::uint16_t portB = 0, monitorB = 0;
    WaitStarted(*b, up, portB, monitorB);
    ASSERT_TRUE(portB);
    CPeer late = CPeer::Connect(portB);
    for (const char *text : {"two", "three", "four"}) {
        const auto got = late.ReadFrame();
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(std::string(got->begin(), got->end()), text);
    }
    for (auto *relay : {a.get(), b.get()})
        ASSERT_EQ(relay->Stop(), 0);
    EXPECT_EQ((a->Err().All() + b->Err().All()).find(kPassword), std::string::npos);
}

} // namespace
