// palaver-relay --passphrase-file: the file's checks at start, the room speaking only TLS with
// the key (openssl s_client and our client relaying), failed handshakes in the events log and in
// /metrics.

#include "http_get.h"
#include "relay_process.h"
#include "tests/chat/openssl_tool.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include "chat/client.h"
#include "chat/roomkey.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace PalaverTest;

constexpr const char *kPassphrase = "a room of our own";

// A passphrase file in the test's own temporary folder, with the mode given.
class CPassphraseFile
{
public:
    explicit CPassphraseFile(mode_t mode)
    {
        char folder[] = "/tmp/palaver-passphrase-XXXXXX";
        m_folder = ::mkdtemp(folder) ? folder : "";
        m_path = m_folder + "/passphrase";
        std::ofstream(m_path) << kPassphrase << "\n";
        ::chmod(m_path.c_str(), mode);
    }
    ~CPassphraseFile()
    {
        std::remove(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }
    const std::string &Path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
};

const CChat::CRoomKey &Key()
{
    static const CChat::CRoomKey key = CChat::CRoomKey::Derive(kPassphrase);
    return key;
}

class CKeyClient : public CChat::CClient
{
public:
    ~CKeyClient() override { Close(); }

    std::atomic<bool> m_connected{false};

    std::vector<std::string> Payloads() const
    {
        std::lock_guard lock(m_mutex);
        return m_payloads;
    }

protected:
    void OnConnect() override { m_connected = true; }
    void OnReceive(const std::vector<char> &payload) override
    {
        std::lock_guard lock(m_mutex);
        m_payloads.emplace_back(payload.begin(), payload.end());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_payloads;
};

TEST(RelayPassphrase, AFileOthersMayReadIsRefusedAtStart)
{
    CPassphraseFile file(0644);
    CRelayProcess relay({"--listen", "127.0.0.1", "--port", "0", "--passphrase-file", file.Path()});
    EXPECT_EQ(relay.Wait(), 1);
    const std::string err = relay.Err().Rest();
    EXPECT_NE(err.find(file.Path()), std::string::npos) << err;
    EXPECT_EQ(err.find(kPassphrase), std::string::npos) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
}

TEST(RelayPassphrase, RoomSpeaksTlsWithTheKeyAndRefusesTheRest)
{
    CPassphraseFile file(0600);
    CRelayProcess relay({"--log", "events", "--listen", "127.0.0.1", "--port", "0", "--monitor",
                         "127.0.0.1:0", "--passphrase-file", file.Path()});
    const std::uint16_t monitor = relay.WaitMonitor();
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    ASSERT_NE(monitor, 0);

    CKeyClient ours;
    ours.SetRoomKey(Key());
    ours.Connect("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(WaitFor([&] { return ours.m_connected.load(); }, 10s));
    ASSERT_TRUE(relay.Out().Until(std::regex("#1 127\\.0\\.0\\.1:[0-9]+ *>Accept")));

    auto args = COpensslTool::RoomArgs(Key().Hex());
    args.insert(args.begin(), {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                               "-quiet", "-nocommands"});
    COpensslTool tool(args);
    ASSERT_TRUE(tool.Running());
    ASSERT_TRUE(relay.Out().Until(std::regex("#2 127\\.0\\.0\\.1:[0-9]+ *>Accept")));
    ASSERT_TRUE(tool.Send(Frame("from the tool")));
    ASSERT_TRUE(WaitFor([&] { return ours.Payloads().size() == 1; }));
    EXPECT_EQ(ours.Payloads()[0], "from the tool");
    ours.Send("from ours", 9);
    EXPECT_TRUE(tool.WaitOutput(Frame("from ours")));

    // Two plain peers from one address within a second: both refused, one line.
    for (int i = 0; i < 2; ++i) {
        CPeer plain = CPeer::Connect(port);
        ASSERT_TRUE(plain.Valid());
        ASSERT_TRUE(plain.Send(Frame("in the clear")));
        EXPECT_NE(plain.WaitEnd(), CPeer::End::Open);
    }
    ASSERT_TRUE(WaitFor([&] {
        return Get(monitor, "/metrics")
                   .m_body.find("\npalaver_relay_handshakes_failed_total 2\n") != std::string::npos;
    }));
    CKeyClient third;
    third.SetRoomKey(Key());
    third.Connect("127.0.0.1", std::to_string(port));
    ASSERT_TRUE(WaitFor([&] { return third.m_connected.load(); }, 10s));
    const auto line = relay.Out().Next();
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        std::regex_match(*line, std::regex("127\\.0\\.0\\.1:[0-9]+ *>refused: handshake failed")))
        << *line;
    const auto next = relay.Out().Next();
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::regex_match(*next, std::regex("#3 127\\.0\\.0\\.1:[0-9]+ *>Accept"))) << *next;
    EXPECT_EQ(JsonNumber(Get(monitor, "/varz").m_body, "handshakes_failed"), 2);
    // Nothing of the plain peers reached the room.
    EXPECT_EQ(ours.Payloads().size(), 2u);
    EXPECT_EQ(relay.Stop(), 0);
}

} // namespace
