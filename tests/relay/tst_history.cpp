// palaver-relay --history: a late client receives the room's last messages first, then the room
// live; neither log shows the replayed messages as received again, and /varz shows the bounds.

#include "http_get.h"
#include "relay_process.h"
#include "tests/chat/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace PalaverTest;
using Texts = std::vector<std::string>;

struct CRow
{
    const char *m_log;
    const char *m_threads;
};

class RelayHistory : public ::testing::TestWithParam<CRow>
{
};

std::size_t Count(const std::string &text, const std::string &what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST_P(RelayHistory, ALateClientGetsTheLastMessagesFirstAndNoLogShowsThemAgain)
{
    const bool oneThread = std::string(GetParam().m_threads) == "1";
    CRelayProcess relay({"--log", GetParam().m_log, "--listen", "127.0.0.1", "--port", "0",
                         "--threads", GetParam().m_threads, "--history", "3", "--history-bytes",
                         "1000", "--monitor", "127.0.0.1:0"});
    const std::uint16_t monitor = relay.WaitMonitor();
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(port, 0);
    const std::string varz = Get(monitor, "/varz").m_body;
    EXPECT_EQ(JsonNumber(varz, "history_lines"), 3) << varz;
    EXPECT_EQ(JsonNumber(varz, "history_bytes"), 1000) << varz;

    CPeer speaker = CPeer::Connect(port);
    ASSERT_TRUE(speaker.Valid());
    Texts room;
    const auto say = [&](const std::string &text) {
        room.push_back(text);
        ASSERT_TRUE(speaker.Send(Frame(text)));
        ASSERT_EQ(speaker.ReadFrame(), ToBytes(text));
    };
    for (int i = 1; i <= 5; ++i)
        say("message " + std::to_string(i));
    CPeer late = CPeer::Connect(port);
    ASSERT_TRUE(late.Valid());
    // On another thread than the speaker's, the newest may reach it live instead.
    Texts got;
    while (got.size() < 3) {
        const auto frame = late.ReadFrame();
        ASSERT_TRUE(frame);
        got.emplace_back(frame->begin(), frame->end());
    }
    say("message 6");
    while (got.back() != "message 6" && got.size() < 6) {
        const auto frame = late.ReadFrame();
        ASSERT_TRUE(frame);
        got.emplace_back(frame->begin(), frame->end());
    }
    const auto first = std::find(room.begin(), room.end(), got.front());
    ASSERT_NE(first, room.end());
    EXPECT_EQ(got, Texts(first, room.end()));
    if (oneThread) {
        EXPECT_EQ(got, Texts(room.end() - 4, room.end()));
    }

    EXPECT_EQ(relay.Stop(), 0);
    const std::string out = relay.Out().Rest();
    if (std::string(GetParam().m_log) == "window") {
        // Each message once: its receive from the speaker.
        for (const auto &text : room)
            EXPECT_EQ(Count(out, text), 1u) << text << "\n" << out;
    } else {
        EXPECT_EQ(Count(out, "message"), 0u) << out;
        EXPECT_EQ(Count(out, ">Accept"), 2u) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Logs,
                         RelayHistory,
                         ::testing::Values(CRow{"window", "1"}, CRow{"events", "4"}),
                         [](const auto &info) {
                             return std::string(info.param.m_log) + "_" + info.param.m_threads +
                                    "_threads";
                         });

} // namespace
