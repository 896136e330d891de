// palaver-relay's HTTP monitor: /healthz, /varz and /metrics, other paths and methods, and
// clients that are slow or send too much.

#include "http_get.h"
#include "relay_process.h"
#include "tests/chat/peer.h"
#include "tests/support/wait.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace PalaverTest;

class RelayMonitor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_relay = std::make_unique<CRelayProcess>(std::vector<std::string>{
            "--log", "none", "--listen", "127.0.0.1", "--port", "0", "--monitor", "127.0.0.1:0"});
        m_monitor = m_relay->WaitMonitor();
        m_port = m_relay->WaitListening();
        ASSERT_NE(m_monitor, 0);
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override { EXPECT_EQ(m_relay->Stop(), 0); }

    std::unique_ptr<CRelayProcess> m_relay;
    std::uint16_t m_monitor = 0;
    std::uint16_t m_port = 0;
};

TEST_F(RelayMonitor, HealthzSaysOk)
{
    const CHttpAnswer answer = Get(m_monitor, "/healthz");
    EXPECT_EQ(answer.m_status, 200);
    EXPECT_EQ(answer.m_body, "ok\n");
}

TEST_F(RelayMonitor, OtherPathsAndMethodsAreRefused)
{
    const struct
    {
        std::string request;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: relay\r\n\r\n", 404},
        {"GET /healthz/x HTTP/1.1\r\nHost: relay\r\n\r\n", 404},
        {"GET /etc/passwd HTTP/1.1\r\nHost: relay\r\n\r\n", 404},
        {"POST /varz HTTP/1.1\r\nHost: relay\r\nContent-Length: 2\r\n\r\nhi", 405},
        {"DELETE /healthz HTTP/1.1\r\nHost: relay\r\n\r\n", 405},
        {"GET /metrics?x=1 HTTP/1.1\r\nHost: relay\r\n\r\n", 200},
    };
    for (const auto &c : cases) {
        const CHttpAnswer answer = Request(m_monitor, c.request);
        EXPECT_EQ(answer.m_status, c.status) << c.request;
        if (c.status == 405) {
            EXPECT_NE(answer.m_head.find("Allow: GET"), std::string::npos) << answer.m_head;
        }
    }
}

TEST_F(RelayMonitor, VarzAndMetricsCountClientsAndFrames)
{
    CPeer a = CPeer::Connect(m_port);
    CPeer b = CPeer::Connect(m_port);
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(b.Valid());
    // Both sessions exist before the first frame: b receives it.
    ASSERT_TRUE(
        WaitFor([&] { return JsonNumber(Get(m_monitor, "/varz").m_body, "clients") == 2; }));
    const std::string texts[] = {"one", "two", "three"};
    for (const auto &text : texts)
        ASSERT_TRUE(a.Send(Frame(text)));
    for (const auto &text : texts) {
        const auto got = b.ReadFrame();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin(), got->end()), text);
    }
    const CHttpAnswer varz = Get(m_monitor, "/varz");
    EXPECT_EQ(varz.m_status, 200);
    EXPECT_NE(varz.m_head.find("Content-Type: application/json"), std::string::npos);
    const std::string &json = varz.m_body;
    EXPECT_EQ(JsonNumber(json, "clients"), 2) << json;
    EXPECT_EQ(JsonNumber(json, "clients_max"), 2) << json;
    EXPECT_EQ(JsonNumber(json, "connections"), 2) << json;
    EXPECT_EQ(JsonNumber(json, "frames_in"), 3) << json;
    EXPECT_EQ(JsonNumber(json, "bytes_in"), 3 * 4 + 3 + 3 + 5) << json;
    EXPECT_EQ(JsonNumber(json, "frames_out"), 2 * 3) << json;
    EXPECT_EQ(JsonNumber(json, "bytes_out"), 2 * (3 * 4 + 3 + 3 + 5)) << json;
    EXPECT_EQ(JsonNumber(json, "frame_too_large"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "send_queue_full"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "accept_errors"), 0) << json;
    EXPECT_NE(json.find("\"version\": \"" PALAVER_VERSION_TEXT "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"listening\": [\"127.0.0.1:" + std::to_string(m_port) + "\"]"),
              std::string::npos)
        << json;
    EXPECT_TRUE(
        std::regex_search(json, std::regex("\"start_time\": \"20[0-9]{2}-[0-9]{2}-[0-9]{2}T")))
        << json;

    // A frame longer than --max-frame cuts its session, and is counted as such.
    const char tooLong[4] = {0, 0, 0, 0x7f};
    ASSERT_TRUE(a.Send(tooLong, sizeof tooLong));
    EXPECT_NE(a.WaitEnd(), CPeer::End::Open);
    ASSERT_TRUE(
        WaitFor([&] { return JsonNumber(Get(m_monitor, "/varz").m_body, "clients") == 1; }));

    const CHttpAnswer metrics = Get(m_monitor, "/metrics");
    EXPECT_EQ(metrics.m_status, 200);
    const std::string &text = metrics.m_body;
    for (const char *line : {
             "# TYPE palaver_relay_frames_in_total counter",
             "palaver_relay_frames_in_total 3",
             "palaver_relay_frames_out_total 6",
             "# TYPE palaver_relay_clients gauge",
             "palaver_relay_clients 1",
             "palaver_relay_clients_max 2",
             "palaver_relay_connections_total 2",
             "palaver_relay_cut_total{bound=\"frame_too_large\"} 1",
             "palaver_relay_cut_total{bound=\"send_queue_full\"} 0",
             "palaver_relay_accept_errors_total 0",
         })
        EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                                 << text;
    // Every sample line is a metric of the relay's own.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("palaver_relay_", 0) == 0) << line;
}

TEST_F(RelayMonitor, ASilentClientHoldsNobodyBack)
{
    CPeer silent = CPeer::Connect(m_monitor);
    ASSERT_TRUE(silent.Valid());
    const auto start = std::chrono::steady_clock::now();
    const CHttpAnswer answer = Get(m_monitor, "/healthz");
    EXPECT_EQ(answer.m_status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The silent one is closed once its time is up, without an answer.
    EXPECT_EQ(ReadAll(silent, 10s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(RelayMonitor, AnOversizedRequestGetsNoAnswer)
{
    const std::string request =
        "GET /healthz HTTP/1.1\r\nHost: relay\r\nX-Padding: " + std::string(64 * 1024, 'x') +
        "\r\n\r\n";
    CPeer peer = CPeer::Connect(m_monitor);
    ASSERT_TRUE(peer.Valid());
    peer.Send(request.data(), request.size()); // may fail once the monitor has closed
    EXPECT_EQ(ReadAll(peer).find("200 OK"), std::string::npos);
    EXPECT_EQ(Get(m_monitor, "/healthz").m_status, 200);
}

// Peers that hold monitor connections open without finishing a request, in several shapes, from
// one host or several: health checks still come through, each answered at once, not after the
// slow ones' time is up.
struct SlowPeersRow
{
    enum Then { Wait, Dribble, Reconnect };

    const char *m_name;
    std::string m_first; // what each slow peer sends once connected
    Then m_then;         // then nothing, one byte more every 100 ms, or connect again once cut
    int m_peers;
    // The slow peers come from 127.3.0.1 on, one host after another: addresses of their own, so
    // that the ports they take are in no other test's way.
    int m_hosts;
    const char *m_checkFrom;
};

void PrintTo(const SlowPeersRow &row, std::ostream *out)
{
    *out << row.m_name;
}

class RelayMonitorSlowPeers : public RelayMonitor,
                              public ::testing::WithParamInterface<SlowPeersRow>
{
};

TEST_P(RelayMonitorSlowPeers, HealthChecksAreAnsweredWhileSlowPeersHoldConnections)
{
    const SlowPeersRow &row = GetParam();
    const auto connect = [&](std::size_t i) {
        const std::string from = "127.3.0." + std::to_string(1 + i % std::size_t(row.m_hosts));
        CPeer peer = CPeer::Connect(m_monitor, "127.0.0.1", from.c_str());
        if (!row.m_first.empty())
            ::send(peer.Fd(), row.m_first.data(), row.m_first.size(), MSG_NOSIGNAL);
        return peer;
    };
    std::vector<CPeer> slow;
    for (int i = 0; i < row.m_peers; ++i) {
        slow.push_back(connect(slow.size()));
        ASSERT_TRUE(slow.back().Valid()) << i;
    }
    std::atomic<bool> checked{false};
    std::atomic<int> reconnects{0};
    std::thread slowPeers([&] {
        // Bounded by its time, its rounds and the checks.
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (int round = 0; row.m_then != SlowPeersRow::Wait && !checked && round < 100000 &&
                            std::chrono::steady_clock::now() < end;
             ++round) {
            if (row.m_then == SlowPeersRow::Dribble) {
                // A header that never ends, a byte at a time (a peer cut meanwhile: no matter).
                for (const CPeer &peer : slow)
                    ::send(peer.Fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(100ms);
                continue;
            }
            // Whatever the monitor cuts comes back at once (within a millisecond).
            bool cut = false;
            for (std::size_t i = 0; i < slow.size(); ++i) {
                pollfd p{slow[i].Fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) == 1) {
                    slow[i] = connect(i);
                    ++reconnects;
                    cut = true;
                }
            }
            if (!cut)
                std::this_thread::sleep_for(1ms);
        }
    });
    // The checks begin once the monitor has cut some, and those are back.
    const bool churning =
        row.m_then != SlowPeersRow::Reconnect || WaitFor([&] { return reconnects.load() > 0; });
    for (int i = 0; churning && i < 12; ++i) {
        // Not ASSERT: the slow peers' thread is joined below.
        CPeer check = CPeer::Connect(m_monitor, "127.0.0.1", row.m_checkFrom);
        const std::string request = "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";
        EXPECT_TRUE(check.Send(request.data(), request.size())) << i;
        // Well within the 5 s after which a slow peer's time is up.
        const std::string answer = ReadAll(check, 3s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "check " << i << ": " << answer;
        if (answer.empty())
            break;
    }
    checked = true;
    slowPeers.join();
    EXPECT_TRUE(churning);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes,
    RelayMonitorSlowPeers,
    ::testing::Values(
        SlowPeersRow{"silent_48_one_host", "", SlowPeersRow::Wait, 48, 1, "127.3.0.1"},
        SlowPeersRow{"request_line_only_48_one_host", "GET /healthz HTTP/1.1\r\n",
                     SlowPeersRow::Wait, 48, 1, "127.3.0.1"},
        SlowPeersRow{"dribbling_48_one_host", "GET /healthz HTTP/1.1\r\nX-Slow: ",
                     SlowPeersRow::Dribble, 48, 1, "127.3.0.1"},
        SlowPeersRow{"silent_300_one_host", "", SlowPeersRow::Wait, 300, 1, "127.3.0.1"},
        SlowPeersRow{"dribbling_4_hosts_of_48", "GET / HTTP/1.1\r\nX-Slow: ", SlowPeersRow::Dribble,
                     192, 4, "127.0.0.1"},
        SlowPeersRow{"silent_6_hosts_of_48_checked_from_one_of_them", "", SlowPeersRow::Wait, 288,
                     6, "127.3.0.2"},
        SlowPeersRow{"reconnecting_3_hosts_of_48_checked_from_one_of_them", "GET / HTTP/1.1\r\n",
                     SlowPeersRow::Reconnect, 144, 3, "127.3.0.1"}),
    [](const auto &info) { return std::string(info.param.m_name); });

// The cut is counted, and the window's lines on stdout say it once: its cause, not the aborts
// that its close brings about.
TEST(RelayMonitorBounds, AClientTooFarBehindIsCountedAsCutBySendQueueAndSaidOnce)
{
    CRelayProcess relay({"--log", "window", "--listen", "127.0.0.1", "--port", "0", "--monitor",
                         "127.0.0.1:0", "--max-queue", "1048576"});
    const std::uint16_t monitor = relay.WaitMonitor();
    const std::uint16_t port = relay.WaitListening();
    ASSERT_NE(monitor, 0);
    ASSERT_NE(port, 0);
    CPeer stalled = CPeer::Connect(port);
    ASSERT_TRUE(stalled.Valid());
    stalled.ShrinkReceiveBuffer(); // and never reads
    CPeer sender = CPeer::Connect(port);
    ASSERT_TRUE(sender.Valid());
    ASSERT_TRUE(WaitFor([&] { return JsonNumber(Get(monitor, "/varz").m_body, "clients") == 2; }));
    // Each frame is a long line on stdout, read here so that the pipe never fills; any other line
    // is an error line.
    const std::string peerLine = "127.0.0.1      >";
    std::vector<std::string> errors;
    const auto linesUntil = [&](const std::string &text) {
        for (int i = 0; i < 8; ++i) { // the accept lines, the error lines, then this one
            const auto line = relay.Out().Next();
            if (!line)
                return false;
            if (*line == peerLine + text)
                return true;
            if (line->rfind(peerLine, 0) != 0)
                errors.push_back(*line);
        }
        return false;
    };
    // The sender reads its own frames back; the stalled one's queue passes the bound.
    const std::string big(64 * 1024, 'x');
    bool cut = false;
    for (int i = 0; i < 400 && !cut; ++i) {
        ASSERT_TRUE(sender.Send(Frame(big)));
        ASSERT_TRUE(linesUntil(big)) << i;
        ASSERT_TRUE(sender.ReadFrame());
        cut = JsonNumber(Get(monitor, "/varz").m_body, "send_queue_full") == 1;
    }
    EXPECT_TRUE(cut);
    EXPECT_EQ(stalled.WaitEnd(), CPeer::End::Reset);
    const std::string json = Get(monitor, "/varz").m_body;
    EXPECT_EQ(JsonNumber(json, "clients"), 1) << json;
    EXPECT_EQ(JsonNumber(json, "frame_too_large"), 0) << json;
    // A line of the sender's after the cut: whatever the cut reported came before it.
    ASSERT_TRUE(sender.Send(Frame("after")));
    ASSERT_TRUE(linesUntil("after"));
    EXPECT_EQ(errors,
              std::vector<std::string>{
                  boost::system::error_code(boost::asio::error::no_buffer_space).message()});
    EXPECT_EQ(relay.Stop(), 0);
}

} // namespace
