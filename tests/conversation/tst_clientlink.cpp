// The client window's network side on its own I/O thread, against a real loopback server: the
// lines it posts to the user-interface thread, the server held back while they are not shown,
// and closing it in the middle of a burst.

#include "conversation/clientlink.h"

#include "conversation/serverlink.h"
#include "quoin/signal.h"
#include "tests/chat/peer.h"
#include "tests/conversation/postedlines.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;

class ClientLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_listener.Valid());
        m_link = std::make_unique<CClientLink>(m_lines, m_backlog);
        m_link->Connect("127.0.0.1", std::to_string(m_listener.Port()));
        m_server = m_listener.Accept();
        ASSERT_TRUE(m_server.Valid());
    }

    // Room for 50 of the test's shortest lines ("m0"), four of them the connection's share.
    static constexpr std::size_t kBacklogLines = 50;
    static constexpr std::size_t kBacklog = kBacklogLines * CLineBacklog::Size(2);
    CLineBacklog m_backlog{kBacklog, 4 * CLineBacklog::Size(2)};
    CPostedLines m_lines{m_backlog}; // both outlive the link, whose I/O thread posts into them
    CListenSocket m_listener;
    CPeer m_server;
    std::unique_ptr<CClientLink> m_link;
};

TEST_F(ClientLinkTest, EveryPayloadIsALineUpToItsZeroByteAndTheEndIsOne)
{
    Bytes frames;
    for (const std::string &payload : {std::string("abc"), std::string("x\0y", 3), std::string(),
                                       std::string("\xef\xbb\xbfhi")}) {
        const Bytes frame = Frame(payload);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(m_server.Send(frames));
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 4; }));
    // A U+FEFF at the start is part of the message, as in the server window's line.
    EXPECT_EQ(m_lines.m_lines, QStringList({"abc", "x", "", QStringLiteral("\uFEFFhi")}));

    const std::string said = "said";
    ASSERT_TRUE(m_link->Send(said.data(), said.size()));
    EXPECT_EQ(m_server.ReadFrame(), ToBytes(said));

    m_server.Close();
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 5; }));
    EXPECT_EQ(m_lines.m_lines.back(), QStringLiteral("End of file"));
    PumpFor(50ms);
    EXPECT_EQ(m_lines.m_lines.size(), 5);
    EXPECT_EQ(m_backlog.Waiting(), 0u);
}

// Lines the window has not shown yet hold the server back instead of piling up: with the
// backlog full nothing more is read, what the user says still goes out, and once the lines
// are shown every one comes, in order. Closing while the connection is held back returns.
TEST_F(ClientLinkTest, AFullBacklogHoldsTheServerBackUntilTheLinesAreShown)
{
    constexpr int kFrames = 200;
    std::thread flood([&] {
        for (int i = 0; i < kFrames; ++i)
            if (!m_server.Send(Frame("m" + std::to_string(i))))
                return;
    });
    // Nothing is shown meanwhile: the connection stops reading at the limit.
    ASSERT_TRUE(WaitFor([&] { return m_backlog.Waiting() > kBacklog; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(m_backlog.Waiting(), kBacklog + CLineBacklog::Size(4)); // the line that filled it
    flood.join();

    const std::string said = "still heard";
    ASSERT_TRUE(m_link->Send(said.data(), said.size()));
    const auto got = m_server.ReadFrame(2s);
    ASSERT_TRUE(got) << "what the user said waited for the window";
    EXPECT_EQ(*got, ToBytes(said));

    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= kFrames; }));
    ASSERT_EQ(m_lines.m_lines.size(), kFrames);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(m_lines.m_lines[i], QStringLiteral("m%1").arg(i));

    // Held back again, and the window closes without showing the lines.
    std::thread more([&] {
        for (int i = 0; i < kFrames; ++i)
            if (!m_server.Send(Frame(std::string("x"))))
                return;
    });
    ASSERT_TRUE(WaitFor([&] { return m_backlog.Waiting() > kBacklog; }));
    auto closed = std::async(std::launch::async, [&] { m_link.reset(); });
    const bool returned = closed.wait_for(10s) == std::future_status::ready;
    more.join(); // the frames fit in the sockets' buffers, or sending fails once the link is gone
    ASSERT_TRUE(returned) << "closing waited for the window";
    EXPECT_NE(m_server.WaitEnd(), CPeer::End::Open);
}

TEST_F(ClientLinkTest, ClosingDuringABurstReturnsAndPostsNothingAfter)
{
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        const Bytes frame = Frame(Bytes(500, 'x'));
        for (int i = 0; i < 100000 && !stop; ++i)
            if (!m_server.Send(frame))
                return;
    });
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 200; }));

    auto closed = std::async(std::launch::async, [&] { m_link.reset(); });
    const bool returned = closed.wait_for(10s) == std::future_status::ready;
    stop = true;
    burst.join();
    ASSERT_TRUE(returned) << "closing did not return during a burst";
    EXPECT_NE(m_server.WaitEnd(), CPeer::End::Open);
    // What was posted before the close is still delivered, and nothing after it.
    PumpFor(50ms);
    const qsizetype delivered = m_lines.m_lines.size();
    PumpFor(50ms);
    EXPECT_EQ(m_lines.m_lines.size(), delivered);
}

// Wake-ups of the window whose link has come up or ended.
class CNewsWakeups final : public Quoin::CQPostSignalToUIThread
{
public:
    void OnSignal() override { ++m_count; }
    int m_count = 0;
};

// Whether the connection came up and how it ended is kept for the window, which is woken each
// time: a connection that never came up failed, one that was up and broke was lost. Connecting
// again starts afresh, and a quiet retry's end wakes the window without a line, its text kept.
TEST(ClientLinkEnd, UpFailedAndLostAreKeptAndEachWakesTheWindow)
{
    CLineBacklog backlog{CLineBacklog::Size(100) * 100, CLineBacklog::Size(100) * 10};
    CPostedLines lines{backlog};
    CNewsWakeups news;
    const std::string port = std::to_string(ClosedPort());
    CClientLink link(lines, backlog, &news);
    link.Connect("127.0.0.1", port);
    ASSERT_TRUE(PumpUntil([&] { return news.m_count == 1; }));
    EXPECT_EQ(link.End(), CClientLink::EEnd::Failed);
    EXPECT_FALSE(link.Up());
    ASSERT_TRUE(PumpUntil([&] { return lines.m_lines.size() == 1; }));
    const QString refused = lines.m_lines.front();
    EXPECT_EQ(link.Failure(), QString());

    link.Reconnect("127.0.0.1", port, false);
    ASSERT_TRUE(PumpUntil([&] { return news.m_count == 2; }));
    EXPECT_EQ(link.End(), CClientLink::EEnd::Failed);
    EXPECT_EQ(link.Failure(), refused);
    link.Reconnect("127.0.0.1", port, true);
    ASSERT_TRUE(PumpUntil([&] { return news.m_count == 3; }));
    ASSERT_TRUE(PumpUntil([&] { return lines.m_lines.size() == 2; }));
    EXPECT_EQ(lines.m_lines, QStringList({refused, refused}));
    EXPECT_EQ(link.Failure(), QString());

    CListenSocket listener("127.0.0.1", std::uint16_t(std::stoi(port)));
    ASSERT_TRUE(listener.Valid());
    link.Reconnect("127.0.0.1", port, false);
    CPeer server = listener.Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(PumpUntil([&] { return news.m_count == 4; }));
    EXPECT_TRUE(link.Up());
    EXPECT_EQ(link.End(), CClientLink::EEnd::None);
    ASSERT_TRUE(server.Send(Frame("up")));
    ASSERT_TRUE(PumpUntil([&] { return lines.m_lines.size() == 3; }));
    EXPECT_EQ(link.TakeMessage(), QStringLiteral("up"));
    EXPECT_EQ(link.TakeMessage(), std::nullopt);
    EXPECT_EQ(link.End(), CClientLink::EEnd::None);
    server.Reset();
    ASSERT_TRUE(PumpUntil([&] { return news.m_count == 5; }));
    EXPECT_EQ(link.End(), CClientLink::EEnd::Lost);
    EXPECT_TRUE(link.Up());
    EXPECT_FALSE(link.Failure().isEmpty());
    PumpFor(50ms);
    EXPECT_EQ(lines.m_lines.size(), 3);
    EXPECT_EQ(lines.m_lines[2], QStringLiteral("up"));
    EXPECT_EQ(news.m_count, 5);
}

// A handshake that fails ends the connection with one line that says why: a server of another
// passphrase, one without any, one that does not answer in time. The first two refuse the key,
// which the same key would never get past; the third may answer another time.
TEST(ClientLinkHandshake, EachFailureIsOneLineThatSaysWhy)
{
    const CChat::CRoomKey key = CChat::CRoomKey::Derive("our words");
    const CChat::CRoomKey other = CChat::CRoomKey::Derive("their words");
    struct Row
    {
        const char *name;
        std::optional<CChat::CRoomKey> serverKey; // a server, with this key or none
        bool silent;                              // a listener that never answers instead
        QString line;
        bool refused;
    };
    const Row rows[] = {
        {"another passphrase", other, false,
         QStringLiteral("合言葉が違います。サーバーと同じ合言葉で接続し直してください。"), true},
        {"no passphrase", std::nullopt, false,
         QStringLiteral("サーバーは暗号化していません (合言葉のない部屋です)。合言葉を空欄にして"
                        "接続し直してください。"),
         true},
        {"silent", std::nullopt, true,
         QStringLiteral("暗号化の手続きが時間内に終わりませんでした。"), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CLineBacklog backlog{CLineBacklog::Size(100) * 100, CLineBacklog::Size(100) * 10};
        CPostedLines serverLines{backlog};
        std::atomic<std::uint16_t> port{0};
        CServerLink server(serverLines, backlog, port);
        CListenSocket silent;
        if (row.silent) {
            port = silent.Port();
        } else {
            server.SetRoomKey(row.serverKey);
            server.Start(
                {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)});
            ASSERT_TRUE(WaitFor([&] { return port != 0; }));
        }

        CPostedLines lines{backlog};
        CClientLink link(lines, backlog);
        CChat::CLimits limits;
        limits.m_handshakeTime = 200ms;
        link.SetLimits(limits);
        link.SetRoomKey(key);
        link.Connect("127.0.0.1", std::to_string(port));
        CPeer accepted = row.silent ? silent.Accept() : CPeer();
        ASSERT_TRUE(PumpUntil([&] { return link.End() != CClientLink::EEnd::None; }));
        ASSERT_TRUE(PumpUntil([&] { return !lines.m_lines.empty(); }));
        EXPECT_EQ(lines.m_lines, QStringList{row.line});
        EXPECT_EQ(link.End(), CClientLink::EEnd::Failed);
        EXPECT_FALSE(link.Up());
        EXPECT_EQ(link.KeyRefused(), row.refused);
        // A server window of a room with a key shows a peer that never got through as one
        // refusal, never as a connection.
        if (row.serverKey) {
            EXPECT_TRUE(PumpUntil([&] { return !serverLines.m_lines.empty(); }));
            PumpFor(50ms);
            ASSERT_EQ(serverLines.m_lines.size(), 1);
            EXPECT_TRUE(serverLines.m_lines[0].contains(QStringLiteral("接続を拒否しました")))
                << serverLines.m_lines[0].toStdString();
        }
        link.Close();
        server.Stop();
    }
}

} // namespace
