// A client window with AutoReconnect on connects again by itself, whether its connection was
// lost or never came up: each failed try, and each connection that did not last, doubles the
// pause up to its bound, and one that lasted starts over. The window says when it starts
// retrying, at most once a report interval while the tries fail, and once it is connected
// (a connection that has stayed up a little, or brought a message), and then its loss.
// Closing it while it waits returns at once. With the setting off it waits for the command.
// The timing is shortened to milliseconds.

#include "conversation/palaverdocclient.h"

#include "conversation/dlgclient.h"
#include "conversation/palaverview.h"
#include "framework/doctemplate.h"
#include "shell/childframe.h"
#include "tests/chat/peer.h"
#include "tests/support/frames.h"
#include "tests/support/modal.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QSettings>

#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace PalaverTest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr CPalaverDocClient::CRetryTiming kTiming{20ms, 160ms, 600ms, 60s, 250ms};

class AutoReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CPalaverDocClient::SetRetryTiming(kTiming);
        QSettings().setValue(QStringLiteral("AutoReconnect"), true);
        m_listener = std::make_unique<CListenSocket>();
        ASSERT_TRUE(m_listener->Valid());
        m_port = m_listener->Port();
    }

    void TearDown() override
    {
        DeleteChildFrames();
        QSettings().remove(QStringLiteral("AutoReconnect"));
        CPalaverDocClient::SetRetryTiming({});
    }

    CPalaverDocClient *Open()
    {
        OnNextModal<CDlgClient>([this](CDlgClient *dlg) {
            dlg->HostEdit()->setText(QStringLiteral("127.0.0.1"));
            dlg->PortEdit()->setText(QString::number(m_port));
            dlg->accept();
        });
        return static_cast<CPalaverDocClient *>(m_template->OpenDocumentFile());
    }

    // A client window connected to the listener, the server's end of it in m_server, and
    // the server's first line shown.
    CPalaverDocClient *OpenConnected()
    {
        CPalaverDocClient *client = Open();
        if (!client)
            return nullptr;
        m_server = m_listener->Accept();
        if (!m_server.Valid() || !m_server.Send(Frame("first")) ||
            !PumpUntil([&] { return Text(client) == "\nfirst"; }))
            return nullptr;
        return client;
    }

    // The server goes away: its connection is reset and nothing listens on the port.
    void StopServer()
    {
        m_server.Reset();
        m_listener.reset();
    }

    // Whether a connection waits to be accepted, the event loop turning meanwhile.
    bool Knocked(std::chrono::milliseconds timeout = 5s)
    {
        return PumpUntil(
            [&] {
                pollfd p{m_listener->Fd(), POLLIN, 0};
                return ::poll(&p, 1, 0) > 0;
            },
            timeout);
    }

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }
    static QStringList Lines(CPalaverDoc *doc) { return Text(doc).split('\n').mid(1); }

    // The line that a retry is due has reached the view (through the poster). The retry
    // itself may have been made already: after a short pause the window may be connecting.
    static bool RetryShown(CPalaverDocClient *client)
    {
        return Text(client).endsWith("再接続します。");
    }

    std::unique_ptr<CDocTemplate> m_template =
        CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(128);
    std::unique_ptr<CListenSocket> m_listener;
    std::uint16_t m_port = 0;
    CPeer m_server;
};

} // namespace

// A server that accepts and closes at once: the window does not hammer it, says so once, and
// never that it is connected. Then a connection that stays up but not long: the window says it
// is up, then that it is down, and pauses as long as before. Then one that lasts: its loss
// starts the pauses over.
TEST_F(AutoReconnectTest, AServerThatClosesAtOnceMeetsGrowingPauses)
{
    CPalaverDocClient *client = OpenConnected();
    ASSERT_NE(client, nullptr);
    const QString title = client->GetTitle();
    m_server.Close();
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Knocked()) << i;
        accepted.push_back(Clock::now());
        CPeer(m_listener->Accept()).Close();
    }
    // 20, 40, 80, 160, 160 ms after each loss.
    const std::chrono::milliseconds pauses[] = {40ms, 80ms, 160ms, 160ms, 160ms};
    for (std::size_t i = 1; i < accepted.size(); ++i)
        EXPECT_GE(accepted[i] - accepted[i - 1], pauses[i - 1] * 9 / 10) << i;
    ASSERT_TRUE(PumpUntil([&] { return RetryShown(client); }));
    EXPECT_EQ(client->RetryPause(), kTiming.m_longestPause);
    const QStringList lines = Lines(client);
    ASSERT_EQ(lines.size(), 3) << Text(client).toStdString();
    EXPECT_EQ(lines[0], "first");
    const QString endOfFile = lines[1];
    EXPECT_FALSE(endOfFile.isEmpty());
    EXPECT_EQ(lines[2], "1 秒後に再接続します。");

    // Up a little while, silent.
    ASSERT_TRUE(Knocked());
    m_server = m_listener->Accept();
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\n再接続しました。"); }));
    m_server.Close();
    ASSERT_TRUE(PumpUntil([&] { return RetryShown(client); }));
    EXPECT_EQ(client->RetryPause(), kTiming.m_longestPause);
    EXPECT_EQ(Lines(client).mid(3),
              QStringList({"再接続しました。", endOfFile, "1 秒後に再接続します。"}));

    // This one brings a message at once, and lasts.
    ASSERT_TRUE(Knocked());
    m_server = m_listener->Accept();
    ASSERT_TRUE(m_server.Send(Frame("again")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\nagain"); }));
    PumpFor(kTiming.m_steady + 50ms);
    m_server.Close();
    ASSERT_TRUE(PumpUntil([&] { return RetryShown(client); }));
    EXPECT_EQ(client->RetryPause(), kTiming.m_firstPause);
    EXPECT_EQ(Lines(client).mid(6),
              QStringList({"再接続しました。", "again", endOfFile, "1 秒後に再接続します。"}));
    EXPECT_EQ(client->GetTitle(), title);
}

// Nothing listens when the window opens: it retries, quietly but for a line each report
// interval, and connects once a server listens; its last line says so.
TEST_F(AutoReconnectTest, FirstConnectFailureRetriesUntilTheServerListens)
{
    CPalaverDocClient::SetRetryTiming({10ms, 40ms, 400ms, 300ms, 100ms});
    m_listener.reset();
    const auto opened = Clock::now();
    CPalaverDocClient *client = Open();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return RetryShown(client); }));
    const QString refused = Lines(client).value(0);
    EXPECT_FALSE(refused.isEmpty());
    EXPECT_EQ(Lines(client), QStringList({refused, "1 秒後に再接続します。"}));
    PumpFor(1000ms);
    // Still retrying: between its tries (a try may be under way just now).
    EXPECT_TRUE(PumpUntil([&] { return client->RetryPending(); }));

    m_listener = std::make_unique<CListenSocket>("127.0.0.1", m_port);
    ASSERT_TRUE(m_listener->Valid());
    ASSERT_TRUE(Knocked());
    m_server = m_listener->Accept();
    ASSERT_TRUE(m_server.Valid());
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\n接続しました。"); }));
    // One report each 300 ms, however many tries there were.
    const QStringList reports = Lines(client).mid(2, Lines(client).size() - 3);
    EXPECT_GE(reports.size(), 2);
    EXPECT_LE(reports.size(), (Clock::now() - opened) / 300ms);
    for (const QString &report : reports)
        EXPECT_EQ(report, "まだ再接続できません (" + refused + ")。1 秒後にもう一度試みます。");
    ASSERT_TRUE(m_server.Send(Frame("hello")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\n接続しました。\nhello"); }));
    EXPECT_FALSE(client->RetryPending());
    EXPECT_FALSE(client->CanReconnect());
}

TEST_F(AutoReconnectTest, ClosingAWindowThatWaitsToRetryReturnsAtOnce)
{
    CPalaverDocClient::SetRetryTiming({10s, 10s, 60s, 60s, 2s});
    QPointer<CPalaverDocClient> client = OpenConnected();
    ASSERT_TRUE(client);
    StopServer();
    ASSERT_TRUE(PumpUntil([&] { return client->RetryPending(); }));
    QWidget *window = client->GetView()->window();
    const auto start = Clock::now();
    delete window;
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_FALSE(client);
}

// Off, the default: a lost connection stays lost until the command.
TEST_F(AutoReconnectTest, OffTheWindowWaitsForTheCommand)
{
    QSettings().remove(QStringLiteral("AutoReconnect"));
    CPalaverDocClient *client = OpenConnected();
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->CanReconnect());
    StopServer();
    ASSERT_TRUE(PumpUntil([&] { return client->CanReconnect(); }));
    PumpFor(200ms);
    EXPECT_FALSE(client->RetryPending());
    EXPECT_EQ(Text(client).count('\n'), 2) << Text(client).toStdString();
}
