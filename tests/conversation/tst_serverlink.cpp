// The server window's network side on its own I/O thread: the lines it posts to the
// user-interface thread and what it relays, and closing it in the middle of a burst.

#include "conversation/serverlink.h"

#include "tests/chat/peer.h"
#include "tests/conversation/postedlines.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace PalaverTest;
using namespace std::chrono_literals;

class ServerLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_link = std::make_unique<CServerLink>(m_lines, m_backlog, m_port);
        m_link->Start(0);
        ASSERT_TRUE(WaitFor([&] { return m_port.load() != 0; }));
    }

    CPeer Join()
    {
        const qsizetype accepted = m_lines.m_lines.count(QStringLiteral("127.0.0.1      >Accept"));
        CPeer peer = CPeer::Connect(m_port.load());
        EXPECT_TRUE(peer.Valid());
        EXPECT_TRUE(PumpUntil([&] {
            return m_lines.m_lines.count(QStringLiteral("127.0.0.1      >Accept")) > accepted;
        }));
        return peer;
    }

    // Room for 50 of the test's shortest lines ("127.0.0.1      >m0"), four of them a peer's
    // own share.
    static constexpr std::size_t kBacklogLines = 50;
    static constexpr std::size_t kBacklog = kBacklogLines * CLineBacklog::Size(18);
    CLineBacklog m_backlog{kBacklog, 4 * CLineBacklog::Size(18)};
    CPostedLines m_lines{m_backlog}; // both outlive the link, whose I/O thread posts into them
    std::atomic<std::uint16_t> m_port{0};
    std::unique_ptr<CServerLink> m_link;
};

TEST_F(ServerLinkTest, EveryEventIsALineAndEveryPayloadIsRelayedByteForByte)
{
    CPeer a = Join();
    CPeer b = Join();
    const Bytes payloads[] = {ToBytes("abc"), Bytes{'a', 'b', 0, 'c', 'd'}, {}};
    const QString lines[] = {QStringLiteral("127.0.0.1      >abc"),
                             QStringLiteral("127.0.0.1      >ab"),
                             QStringLiteral("127.0.0.1      >")};
    for (const Bytes &payload : payloads) {
        ASSERT_TRUE(a.Send(Frame(payload)));
        for (CPeer *peer : {&a, &b}) {
            const auto got = peer->ReadFrame();
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, payload);
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 5; }));
    EXPECT_EQ(m_lines.m_lines.mid(2), QStringList(std::begin(lines), std::end(lines)));

    b.Close();
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 6; }));
    EXPECT_EQ(m_lines.m_lines.back(), QStringLiteral("End of file"));
}

TEST_F(ServerLinkTest, ClosingDuringABurstReturnsAndEndsEveryConnection)
{
    std::vector<CPeer> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(Join());
    std::atomic<bool> stop{false};
    std::thread burst([&] {
        const Bytes frame = Frame(Bytes(500, 'x'));
        for (int i = 0; i < 100000 && !stop; ++i)
            if (!peers[0].Send(frame))
                return;
    });
    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 200; }));

    // The window closes: its link stops and goes while lines are still being posted.
    auto closed = std::async(std::launch::async, [&] { m_link.reset(); });
    const bool returned = closed.wait_for(10s) == std::future_status::ready;
    stop = true;
    burst.join();
    ASSERT_TRUE(returned) << "closing did not return during a burst";
    for (CPeer &peer : peers)
        EXPECT_NE(peer.WaitEnd(), CPeer::End::Open);
    // What was posted before the close is still delivered, and nothing after it.
    PumpFor(50ms);
    const qsizetype delivered = m_lines.m_lines.size();
    PumpFor(50ms);
    EXPECT_EQ(m_lines.m_lines.size(), delivered);
}

// Lines the window has not shown yet hold the relay back instead of piling up: with the
// backlog full nothing more is read or relayed, and once the lines are shown every frame
// goes on, none lost, in order. Closing while the I/O thread waits for room returns.
TEST_F(ServerLinkTest, AFullBacklogHoldsTheRelayBackUntilTheLinesAreShown)
{
    CPeer sender = Join();
    CPeer reader = Join();
    ASSERT_TRUE(PumpUntil([&] { return m_backlog.Waiting() == 0; }));
    constexpr int kFrames = 200;
    std::thread burst([&] {
        for (int i = 0; i < kFrames; ++i)
            if (!sender.Send(Frame("m" + std::to_string(i))))
                return;
    });
    // Nothing is shown meanwhile: the I/O thread stops at the limit.
    int relayed = 0;
    while (reader.ReadFrame(300ms))
        ++relayed;
    EXPECT_GT(m_backlog.Waiting(), kBacklog - CLineBacklog::Size(30));
    EXPECT_LE(m_backlog.Waiting(), kBacklog + CLineBacklog::Size(30)); // the line that filled it
    EXPECT_LE(relayed, int(kBacklogLines));

    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 2 + kFrames; }));
    for (; relayed < kFrames; ++relayed) {
        const auto frame = reader.ReadFrame();
        ASSERT_TRUE(frame) << "frame " << relayed << " was not relayed";
        EXPECT_EQ(*frame, ToBytes("m" + std::to_string(relayed)));
    }
    burst.join();
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(m_lines.m_lines[2 + i], QStringLiteral("127.0.0.1      >m%1").arg(i));

    // Full again, and the window closes without showing them.
    std::thread more([&] {
        for (int i = 0; i < kFrames; ++i)
            if (!sender.Send(Frame(std::string("x"))))
                return;
    });
    ASSERT_TRUE(WaitFor([&] { return m_backlog.Waiting() > kBacklog - CLineBacklog::Size(30); }));
    auto closed = std::async(std::launch::async, [&] { m_link.reset(); });
    const bool returned = closed.wait_for(10s) == std::future_status::ready;
    more.join(); // the frames fit in the sockets' buffers, or sending fails once the link is gone
    ASSERT_TRUE(returned) << "closing waited for room in the backlog";
}

// A peer that fills the backlog is the only one held back: the others' frames are still read
// and relayed at once, while nothing is shown. Once the lines are shown, the flood goes on,
// and every line is there once, in order.
TEST_F(ServerLinkTest, OnlyThePeerThatFillsTheBacklogIsHeldBack)
{
    CPeer flood = Join();
    CPeer quiet = Join();
    ASSERT_TRUE(PumpUntil([&] { return m_backlog.Waiting() == 0; }));
    constexpr int kFrames = 200;
    std::thread burst([&] {
        for (int i = 0; i < kFrames; ++i)
            if (!flood.Send(Frame("m" + std::to_string(i))))
                return;
    });
    ASSERT_TRUE(WaitFor([&] { return m_backlog.Waiting() > kBacklog; }));

    int floodRelayed = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes mine = ToBytes("q" + std::to_string(i));
        ASSERT_TRUE(quiet.Send(Frame(mine)));
        bool back = false;
        for (int frames = 0; frames <= kFrames && !back; ++frames) {
            const auto got = quiet.ReadFrame(2s);
            ASSERT_TRUE(got) << "q" << i << " was not relayed while the flood was held back";
            back = *got == mine;
            floodRelayed += back ? 0 : 1;
        }
        ASSERT_TRUE(back);
    }
    while (quiet.ReadFrame(100ms))
        ++floodRelayed;
    EXPECT_LE(floodRelayed, int(kBacklogLines) + 1);

    ASSERT_TRUE(PumpUntil([&] { return m_lines.m_lines.size() >= 2 + kFrames + 3; }));
    burst.join();
    QStringList floodLines;
    for (const QString &line : m_lines.m_lines.mid(2))
        if (line.contains(QLatin1String(">m")))
            floodLines.append(line);
    ASSERT_EQ(floodLines.size(), kFrames);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(floodLines[i], QStringLiteral("127.0.0.1      >m%1").arg(i));
    EXPECT_EQ(m_lines.m_lines.filter(QRegularExpression(QStringLiteral(">q[012]$"))).size(), 3);
}

} // namespace
