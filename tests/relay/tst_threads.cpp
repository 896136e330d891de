// palaver-relay --threads: clients spread over several I/O threads see what one thread shows
// them, and stdout tells it the same way.

#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;

const std::string kAccept = "127.0.0.1      >Accept";
const std::string kReceived = "127.0.0.1      >";

std::string TextOf(const Bytes &payload)
{
    return std::string(payload.begin(), payload.end());
}

struct CRoom
{
    const char *m_threads;
    std::size_t m_clients;
    int m_messages;
};

class RelayThreads : public ::testing::TestWithParam<CRoom>
{
};

// Every client, the sender included, gets every message once, each sender's in order and all
// in one and the same order; the window's lines of the messages follow that order too. With
// --threads 0 the room grows past the clients of one thread, so that the first thread's
// messages go from being written at once to being handed to the next thread too.
TEST_P(RelayThreads, EveryClientSeesOneOrderAndTheLinesFollowIt)
{
    const std::size_t kClients = GetParam().m_clients;
    const int kMessages = GetParam().m_messages;
    CRelayProcess relay({"--port", "0", "--threads", GetParam().m_threads});
    const std::uint16_t port = relay.WaitListening("0.0.0.0");
    ASSERT_NE(port, 0);
    std::vector<CPeer> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(relay.Out().Until(kAccept)) << i;
    }

    std::vector<std::vector<std::string>> received(kClients);
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            for (int n = 0; n < kMessages; ++n)
                if (!clients[c].Send(Frame("c" + std::to_string(c) + ":" + std::to_string(n))))
                    return;
            for (std::size_t i = 0; i < kClients * kMessages; ++i) {
                const auto frame = clients[c].ReadFrame();
                if (!frame)
                    return;
                received[c].push_back(TextOf(*frame));
            }
        });
    for (auto &thread : threads)
        thread.join();

    for (std::size_t c = 0; c < kClients; ++c) {
        ASSERT_EQ(received[c].size(), kClients * kMessages) << "client " << c;
        std::map<std::string, int> next;
        for (const std::string &text : received[c]) {
            const auto colon = text.find(':');
            ASSERT_EQ(std::stoi(text.substr(colon + 1)), next[text.substr(0, colon)]++)
                << "client " << c << ": " << text;
        }
        EXPECT_EQ(received[c], received[0]) << "client " << c << " saw another order";
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(relay.Out().Until(kReceived + received[0].back(), &lines));
    std::vector<std::string> printed;
    for (const std::string &line : lines)
        if (line.rfind(kReceived, 0) == 0)
            printed.push_back(line.substr(kReceived.size()));
    EXPECT_EQ(printed, received[0]);
    EXPECT_EQ(relay.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads,
                         RelayThreads,
                         ::testing::Values(CRoom{"4", 9, 200}, CRoom{"0", 40, 20}),
                         [](const auto &info) {
                             return std::string("threads_") + info.param.m_threads;
                         });

// The events log numbers the connections in the order they came, on whichever thread each
// one is served, and names each one's end with its number.
TEST(RelayThreadsEvents, EventsNumberTheConnectionsInOrder)
{
    constexpr std::size_t kClients = 6;
    CRelayProcess relay(
        {"--log", "events", "--listen", "127.0.0.1", "--port", "0", "--threads", "4"});
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    std::vector<CPeer> clients;
    std::vector<std::string> at;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(CPeer::Connect(port));
        ASSERT_TRUE(clients.back().Valid());
        at.push_back("127.0.0.1:" + std::to_string(clients.back().LocalPort()));
        ASSERT_TRUE(relay.Out().Until(
            std::regex("#" + std::to_string(i + 1) + " " + at.back() + " *>Accept")))
            << i;
    }
    const std::string secret = "a message the events log never shows";
    ASSERT_TRUE(clients.front().Send(Frame(secret)));
    for (CPeer &client : clients)
        EXPECT_EQ(client.ReadFrame(), ToBytes(secret));
    for (std::size_t i = kClients; i-- > 0;) {
        clients[i].Close();
        ASSERT_TRUE(relay.Out().Until(
            std::regex("#" + std::to_string(i + 1) + " " + at[i] + " *>End of file")))
            << i;
    }
    EXPECT_EQ(relay.Stop(), 0);
    EXPECT_EQ(relay.Out().Rest().find(secret), std::string::npos);
}

} // namespace
