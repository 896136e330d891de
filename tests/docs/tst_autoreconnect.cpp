// A client window whose connection was lost, with AutoReconnect on: it connects again by
// itself, pausing longer after each failed try and writing a failure at most once a minute;
// closing it while it waits returns at once. With the setting off it waits for the command.

#include "docs/palaverdocclient.h"

#include "docs/dlgclient.h"
#include "docs/palaverview.h"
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

using namespace PalaverTest;

namespace {

using Clock = std::chrono::steady_clock;

class AutoReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().setValue(QStringLiteral("AutoReconnect"), true);
        m_listener = std::make_unique<CListenSocket>();
        ASSERT_TRUE(m_listener->Valid());
        m_port = m_listener->Port();
    }

    void TearDown() override
    {
        DeleteChildFrames();
        QSettings().remove(QStringLiteral("AutoReconnect"));
    }

    // A client window connected to the listener, the server's end of it in m_server, and
    // the server's first line shown.
    CPalaverDocClient *OpenConnected()
    {
        OnNextModal<CDlgClient>([this](CDlgClient *dlg) {
            dlg->HostEdit()->setText(QStringLiteral("127.0.0.1"));
            dlg->PortEdit()->setText(QString::number(m_port));
            dlg->accept();
        });
        auto *client = static_cast<CPalaverDocClient *>(m_template->OpenDocumentFile());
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

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }

    std::unique_ptr<CDocTemplate> m_template =
        CDocTemplate::Make<CPalaverDocClient, CChildFrame, CPalaverView>(128);
    std::unique_ptr<CListenSocket> m_listener;
    std::uint16_t m_port = 0;
    CPeer m_server;
};

} // namespace

// Tries at 1 s and 3 s after the loss fail (only the first writes its line), the one at 7 s
// finds the server back and the conversation goes on in the same window.
TEST_F(AutoReconnectTest, RetriesWithGrowingPausesUntilTheServerIsBack)
{
    CPalaverDocClient *client = OpenConnected();
    ASSERT_NE(client, nullptr);
    const QString title = client->GetTitle();
    StopServer();
    ASSERT_TRUE(PumpUntil([&] { return client->RetryPending(); }));
    const auto lost = Clock::now();
    const QString afterLoss = Text(client);
    EXPECT_EQ(afterLoss.count('\n'), 2) << afterLoss.toStdString();

    ASSERT_TRUE(PumpUntil([&] { return Text(client).count('\n') == 3; }, 3s));
    EXPECT_GE(Clock::now() - lost, 900ms);
    const QString failure = Text(client).section(QLatin1Char('\n'), 3);
    EXPECT_FALSE(failure.isEmpty());
    // The second try, at 3 s, fails without a line.
    PumpFor(std::chrono::duration_cast<std::chrono::milliseconds>(lost + 3500ms - Clock::now()));
    EXPECT_EQ(Text(client).count('\n'), 3) << Text(client).toStdString();
    EXPECT_TRUE(client->RetryPending());

    m_listener = std::make_unique<CListenSocket>("127.0.0.1", m_port);
    ASSERT_TRUE(m_listener->Valid());
    const auto knocked = [&] {
        pollfd p{m_listener->Fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    ASSERT_TRUE(PumpUntil(knocked, 8s));
    EXPECT_GE(Clock::now() - lost, 6500ms);
    m_server = m_listener->Accept();
    ASSERT_TRUE(m_server.Valid());
    ASSERT_TRUE(m_server.Send(Frame("again")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\nagain"); }));
    EXPECT_EQ(Text(client), afterLoss + "\n" + failure + "\nagain");
    EXPECT_EQ(client->GetTitle(), title);
    EXPECT_FALSE(client->RetryPending());
    EXPECT_FALSE(client->CanReconnect());
}

TEST_F(AutoReconnectTest, ClosingAWindowThatWaitsToRetryReturnsAtOnce)
{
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
    PumpFor(1500ms);
    EXPECT_FALSE(client->RetryPending());
    EXPECT_EQ(Text(client).count('\n'), 2) << Text(client).toStdString();
}
