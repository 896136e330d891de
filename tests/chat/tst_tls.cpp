// Rooms with a key: the server and the client speak TLS 1.3 with the room key, with each other,
// with the openssl tool on either side, and refuse what does not speak it with that key.

#include "chat/client.h"
#include "chat/server.h"
#include "chat/tls.h"

#include "openssl_tool.h"
#include "peer.h"
#include "recording_client.h"
#include "recording_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;
using Kind = CServerEvent::Kind;
using Why = CChat::CHandshakeFailure::Why;

const CChat::CRoomKey &RoomKey()
{
    static const CChat::CRoomKey key = CChat::CRoomKey::Derive("correct horse battery");
    return key;
}

const CChat::CRoomKey &OtherKey()
{
    static const CChat::CRoomKey key = CChat::CRoomKey::Derive("another room");
    return key;
}

bool Contains(const Bytes &haystack, const Bytes &needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Records the refusals too.
class CTlsServer : public CRecordingServer
{
public:
    ~CTlsServer() override { Stop(); }

    std::vector<CChat::CRefusal> Refusals() const
    {
        std::lock_guard lock(m_refusedMutex);
        return m_refusals;
    }

protected:
    void OnRefuse(const boost::asio::ip::tcp::endpoint &, CChat::CRefusal why) override
    {
        std::lock_guard lock(m_refusedMutex);
        m_refusals.push_back(why);
    }

private:
    mutable std::mutex m_refusedMutex;
    std::vector<CChat::CRefusal> m_refusals;
};

// Records OnConnect and why a handshake failed; may pause at its first payload.
class CTlsClient : public CRecordingClient
{
public:
    ~CTlsClient() override { Close(); }

    bool m_pauseAtFirst = false;
    std::atomic<int> m_connects{0};
    std::atomic<int> m_connectsBeforePayload{-1};

    std::optional<Why> Failure() const
    {
        std::lock_guard lock(m_whyMutex);
        return m_why;
    }

    bool WaitPayloads(std::size_t count, std::chrono::milliseconds timeout = 10s) const
    {
        return WaitFor([&] { return Payloads().size() >= count; }, timeout);
    }

protected:
    void OnConnect() override { ++m_connects; }

    void OnReceive(const std::vector<char> &payload) override
    {
        if (m_connectsBeforePayload < 0)
            m_connectsBeforePayload = m_connects.load();
        CRecordingClient::OnReceive(payload);
        if (m_pauseAtFirst)
            PauseReading();
    }

    void OnException(const std::exception &e) override
    {
        if (const auto *failure = dynamic_cast<const CChat::CHandshakeFailure *>(&e)) {
            std::lock_guard lock(m_whyMutex);
            m_why = failure->why();
        }
        CRecordingClient::OnException(e);
    }

private:
    mutable std::mutex m_whyMutex;
    std::optional<Why> m_why;
};

class TlsRoom : public ::testing::Test
{
protected:
    void StartServer(CChat::CLimits limits = {}, unsigned threads = 1)
    {
        m_server.SetRoomKey(RoomKey());
        m_server.SetLimits(limits);
        m_server.SetThreads(threads);
        m_server.Start(
            {boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)});
        m_port = m_server.WaitListening();
        ASSERT_NE(m_port, 0);
    }

    std::unique_ptr<CTlsClient> Join(const CChat::CLimits &limits = {})
    {
        auto client = std::make_unique<CTlsClient>();
        client->SetRoomKey(RoomKey());
        client->SetLimits(limits);
        const std::size_t accepted = m_server.Events(Kind::Accept).size();
        client->Connect("127.0.0.1", std::to_string(m_port));
        EXPECT_TRUE(WaitFor([&] { return client->m_connects == 1; }, 10s));
        EXPECT_TRUE(m_server.WaitEvents(Kind::Accept, accepted + 1));
        return client;
    }

    CTlsServer m_server;
    std::uint16_t m_port = 0;
};

// Our clients relay through a room spread over threads, each in order, small frames and one
// that spans many records.
TEST_F(TlsRoom, RelaysBetweenOurClientsOnSeveralThreads)
{
    StartServer({}, 3);
    std::vector<std::unique_ptr<CTlsClient>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(Join());
    const std::string large(3 * 1024 * 1024 + 7, 'x');
    for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string text = std::to_string(i) + ":" + std::to_string(round);
            clients[i]->Send(text.data(), text.size());
        }
    clients[0]->Send(large.data(), large.size());
    for (const auto &client : clients) {
        ASSERT_TRUE(client->WaitPayloads(201));
        const auto payloads = client->Payloads();
        EXPECT_EQ(client->m_connectsBeforePayload, 1);
        // Each sender's frames in its own order; the large one whole.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            int next = 0;
            for (const auto &payload : payloads)
                if (payload.size() < 16 && payload[0] == char('0' + i)) {
                    EXPECT_EQ(std::string(payload.begin(), payload.end()),
                              std::to_string(i) + ":" + std::to_string(next++));
                }
            EXPECT_EQ(next, 50);
        }
        EXPECT_EQ(payloads.back(), ToBytes(large));
        EXPECT_TRUE(client->Reports().empty());
    }
    EXPECT_TRUE(m_server.Refusals().empty());
}

// openssl s_client with the key as hex joins the room: what it sends reaches our client, what
// ours sends reaches it, the frames exactly as without TLS.
TEST_F(TlsRoom, OpensslClientJoinsAndRelays)
{
    StartServer();
    auto ours = Join();
    auto args = COpensslTool::RoomArgs(RoomKey().Hex());
    args.insert(args.begin(), {"s_client", "-connect", "127.0.0.1:" + std::to_string(m_port),
                               "-quiet", "-nocommands"});
    COpensslTool tool(args);
    ASSERT_TRUE(tool.Running());
    ASSERT_TRUE(m_server.WaitEvents(Kind::Accept, 2));
    ASSERT_TRUE(tool.Send(Frame("from the tool")));
    ASSERT_TRUE(ours->WaitPayloads(1));
    EXPECT_EQ(ours->Payloads()[0], ToBytes("from the tool"));
    ours->Send("from ours", 9);
    EXPECT_TRUE(tool.WaitOutput(Frame("from ours")));
    EXPECT_TRUE(tool.WaitOutput(Frame("from the tool"))); // relayed to its sender too
}

// openssl s_server, as many accepts as it is given, listening once a plain connection gets
// through (the probe's failed handshake ends only that connection).
std::unique_ptr<COpensslTool> StartOpensslServer(const CChat::CRoomKey &key, std::uint16_t &port)
{
    port = COpensslTool::FreePort();
    auto args = COpensslTool::RoomArgs(key.Hex());
    args.insert(args.begin(),
                {"s_server", "-nocert", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port)});
    auto tool = std::make_unique<COpensslTool>(args);
    EXPECT_TRUE(tool->Running());
    EXPECT_TRUE(WaitFor([&] { return CPeer::Connect(port).Valid(); }));
    return tool;
}

// Our client joins openssl s_server speaking the room's TLS.
TEST(TlsClient, JoinsOpensslServer)
{
    std::uint16_t port = 0;
    auto tool = StartOpensslServer(RoomKey(), port);
    CTlsClient client;
    client.SetRoomKey(RoomKey());
    client.Connect("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(WaitFor([&] { return client.m_connects == 1; }, 10s));
    client.Send("to the tool", 11);
    EXPECT_TRUE(tool->WaitOutput(Frame("to the tool")));
    ASSERT_TRUE(tool->Send(Frame("from the tool")));
    ASSERT_TRUE(client.WaitPayloads(1));
    EXPECT_EQ(client.Payloads()[0], ToBytes("from the tool"));
    EXPECT_TRUE(client.Reports().empty());
}

// Peers that do not have the key, or speak no TLS: each is refused as a failed handshake, never
// becomes a session, receives nothing of the room in the clear and sends nothing into it.
TEST_F(TlsRoom, RefusesWhatDoesNotSpeakTheRoomsTls)
{
    CChat::CLimits limits;
    limits.m_handshakeTime = 400ms;
    StartServer(limits);
    auto member = Join();
    const Bytes secret = ToBytes("what the room says");

    struct Case
    {
        const char *name;
        Bytes sent; // by a raw peer; none with a tool
        bool tool = false;
    };
    const Case cases[] = {
        {"wrong passphrase", {}, true},
        {"plain frames", Frame("hello room")},
        {"nothing at all", {}},
        {"garbage in a handshake record", ToBytes(std::string("\x16\x03\x01\x00\x05hello", 10))},
    };
    std::size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<COpensslTool> tool;
        CPeer peer;
        if (c.tool) {
            auto args = COpensslTool::RoomArgs(OtherKey().Hex());
            args.insert(args.begin(),
                        {"s_client", "-connect", "127.0.0.1:" + std::to_string(m_port), "-quiet",
                         "-nocommands"});
            tool = std::make_unique<COpensslTool>(args);
            ASSERT_TRUE(tool->Running());
            tool->Send(Frame("hello room"));
        } else {
            peer = CPeer::Connect(m_port);
            ASSERT_TRUE(peer.Valid());
            ASSERT_TRUE(peer.Send(c.sent));
        }
        // The room speaks while the peer is there (the silent one is still in its handshake).
        const std::size_t heard = member->Payloads().size();
        member->Send(secret.data(), secret.size());
        ASSERT_TRUE(member->WaitPayloads(heard + 1));
        ASSERT_TRUE(WaitFor([&] { return m_server.Refusals().size() == refused + 1; }));
        ++refused;
        EXPECT_EQ(m_server.Refusals().back(), CChat::CRefusal::Handshake);
        Bytes got;
        if (tool) {
            EXPECT_TRUE(tool->WaitExit());
            got = tool->Output();
        } else {
            char buffer[4096];
            for (int i = 0; i < 100; ++i) {
                pollfd p{peer.Fd(), POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0)
                    break;
                const ssize_t n = ::recv(peer.Fd(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                got.insert(got.end(), buffer, buffer + n);
            }
            EXPECT_NE(peer.WaitEnd(1s), CPeer::End::Open);
        }
        EXPECT_FALSE(Contains(got, secret));
    }
    EXPECT_EQ(m_server.Events(Kind::Accept).size(), 1u);
    for (const auto &payload : member->Payloads())
        EXPECT_EQ(payload, secret);
    EXPECT_TRUE(member->Reports().empty());
}

// Why our client's handshake failed, for each kind of server that is not the room.
TEST(TlsClient, SaysWhyTheHandshakeFailed)
{
    CTlsServer otherRoom;
    otherRoom.SetRoomKey(OtherKey());
    otherRoom.Start({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)});
    CRecordingServer plainRoom;
    plainRoom.Start({boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)});
    std::uint16_t toolPort = 0;
    auto tool = StartOpensslServer(OtherKey(), toolPort);
    // Accepted by the kernel, and then: nothing, closed at once, frames at once.
    CListenSocket silent;
    CListenSocket closing;
    CListenSocket talking;

    struct Case
    {
        const char *name;
        std::uint16_t port;
        Why why;
        std::function<void()> serve;
    };
    std::vector<CPeer> held;
    const Case cases[] = {
        {"our room with another key", otherRoom.WaitListening(), Why::WrongPassphrase, nullptr},
        {"the tool with another key", toolPort, Why::WrongPassphrase, nullptr},
        {"a room without a key", plainRoom.WaitListening(), Why::NotTls, nullptr},
        {"a server that says nothing", silent.Port(), Why::TimedOut,
         [&] { held.push_back(silent.Accept()); }},
        {"a server that closes at once", closing.Port(), Why::NotTls, [&] { closing.Accept(); }},
        {"a server that sends frames", talking.Port(), Why::NotTls,
         [&] {
             CPeer peer = talking.Accept();
             peer.Send(Frame("welcome"));
             held.push_back(std::move(peer));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CTlsClient client;
        client.SetRoomKey(RoomKey());
        CChat::CLimits limits;
        limits.m_handshakeTime = 500ms;
        client.SetLimits(limits);
        client.Connect("127.0.0.1", std::to_string(c.port));
        if (c.serve)
            c.serve();
        ASSERT_TRUE(WaitFor([&] { return client.Failure().has_value(); }));
        EXPECT_EQ(*client.Failure(), c.why);
        EXPECT_EQ(client.m_connects, 0);
        EXPECT_TRUE(client.Payloads().empty());
        EXPECT_EQ(client.Reports().size(), 1u);
    }
    EXPECT_TRUE(otherRoom.Events(Kind::Accept).empty());
    EXPECT_EQ(otherRoom.Refusals(), std::vector<CChat::CRefusal>{CChat::CRefusal::Handshake});
}

// The bounds hold over TLS: a frame over the bound cuts its sender; a reader that stops is cut
// once its queue (ciphertext) passes the bound; the others go on.
TEST_F(TlsRoom, BoundsHoldOverTls)
{
    CChat::CLimits limits;
    limits.m_maxFrame = 64 * 1024;
    limits.m_maxQueue = 1024 * 1024;
    StartServer(limits);
    auto sender = Join();
    auto stalled = Join();
    stalled->m_pauseAtFirst = true;
    auto reader = Join();

    const std::string big(60 * 1024, 'b');
    // Far more than the kernel's buffers on both sides of the stalled reader take, in steps
    // that the readers keep up with.
    constexpr int kFrames = 400;
    constexpr int kStep = 5;
    for (int i = 0; i < kFrames; i += kStep) {
        for (int k = 0; k < kStep; ++k)
            sender->Send(big.data(), big.size());
        ASSERT_TRUE(reader->WaitPayloads(std::size_t(i + kStep)));
    }
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, 1));
    EXPECT_EQ(m_server.Events(Kind::Error)[0].m_error, boost::asio::error::no_buffer_space);

    const std::string tooBig(64 * 1024 + 1, 't');
    sender->Send(tooBig.data(), tooBig.size());
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, 2));
    EXPECT_EQ(m_server.Events(Kind::Error)[1].m_error, boost::asio::error::message_size);
    // Nothing of the frame reached the room.
    EXPECT_FALSE(reader->WaitPayloads(kFrames + 1, 200ms));
    EXPECT_TRUE(reader->Reports().empty());
}

// A peer that completes the handshake and then sends what is no record of the session is cut,
// as a bad frame is, and nothing of it reaches the room.
TEST_F(TlsRoom, CutsGarbageAfterTheHandshake)
{
    StartServer();
    auto member = Join();
    CPeer peer = CPeer::Connect(m_port);
    ASSERT_TRUE(peer.Valid());
    CChat::CTlsEngine engine(
        std::make_shared<CChat::CTlsContext>(CChat::CTlsContext::Role::Client, RoomKey()));
    boost::system::error_code error;
    bool done = false;
    for (int step = 0; step < 20 && !done; ++step) {
        done = engine.Handshake(error) == CChat::CTlsEngine::Step::Done;
        ASSERT_FALSE(error);
        if (auto out = engine.TakeOutput()) {
            ASSERT_TRUE(peer.Send(*out));
        }
        if (done)
            break;
        pollfd p{peer.Fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char buffer[16384];
        const ssize_t n = ::recv(peer.Fd(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        engine.Feed(buffer, std::size_t(n));
    }
    ASSERT_TRUE(done);
    ASSERT_TRUE(m_server.WaitEvents(Kind::Accept, 2));
    // An application data record of the right size, whose tag does not verify.
    Bytes garbage = ToBytes(std::string("\x17\x03\x03\x00\x20", 5));
    garbage.resize(garbage.size() + 32, 'g');
    ASSERT_TRUE(peer.Send(garbage));
    ASSERT_TRUE(m_server.WaitEvents(Kind::Error, 1));
    EXPECT_TRUE(m_server.Events(Kind::Receive).empty());
    EXPECT_NE(peer.WaitEnd(), CPeer::End::Open);
    EXPECT_TRUE(member->Payloads().empty());
}

} // namespace
