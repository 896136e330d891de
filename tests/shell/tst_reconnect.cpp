// The reconnect command of a client window, from the File menu and the view's context menu:
// enabled only once the window's connection has ended, it connects again to the same host and
// port in the same window, its failure shown as the first connect's is.

#include "shell/app.h"

#include "chat/client.h"
#include "conversation/dlgclient.h"
#include "conversation/palaverdocclient.h"
#include "conversation/palaverview.h"
#include "framework/cmdupdates.h"
#include "res/resource.h"
#include "shell/commands.h"
#include "shell/mainframe.h"
#include "tests/chat/peer.h"
#include "tests/support/modal.h"
#include "tests/support/started_app.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <memory>

using namespace PalaverTest;
using namespace std::chrono_literals;

namespace {

class ReconnectTest : public CStartedApp
{
protected:
    CPalaverDocClient *OpenClient(const QString &port)
    {
        OnNextModal<CDlgClient>([port](CDlgClient *dlg) {
            dlg->HostEdit()->setText(QStringLiteral("127.0.0.1"));
            dlg->PortEdit()->setText(port);
            QTest::keyClick(dlg->HostEdit(), Qt::Key_Return);
        });
        m_app.OnFileNewClient();
        return qobject_cast<CPalaverDocClient *>(m_frame->GetActiveDocument());
    }

    QAction *Command()
    {
        CCommandUpdates::UpdateAll();
        return m_frame->Commands()->Action(ID_FILE_RECONNECT);
    }

    // The reconnect entry of the view's context menu: whether it is enabled.
    static bool ContextEntryEnabled(CPalaverDocClient *doc)
    {
        std::unique_ptr<QMenu> menu(doc->GetView()->CreateContextMenu(nullptr));
        for (QAction *action : menu->actions()) {
            if (action->data().toInt() == ID_FILE_RECONNECT) {
                EXPECT_EQ(action->text(), "再接続(&E)");
                return action->isEnabled();
            }
        }
        ADD_FAILURE() << "no reconnect entry";
        return false;
    }

    static QString Text(CPalaverDoc *doc) { return doc->GetView()->toPlainText(); }
};

} // namespace

// No server at first: the window shows the failure, and the command fails the same way until a
// server listens; then connects. The server stops and starts again: the command connects again.
// The conversation stays in the window throughout.
TEST_F(ReconnectTest, CommandConnectsOnceAServerListensAndAgainAfterItRestarts)
{
    const std::uint16_t port = ClosedPort();
    CPalaverDocClient *client = OpenClient(QString::number(port));
    ASSERT_NE(client, nullptr);
    const QString title = client->GetTitle();
    ASSERT_TRUE(PumpUntil([&] { return Text(client).count('\n') == 1; }));
    const QString refused = Text(client);
    ASSERT_TRUE(PumpUntil([&] { return Command()->isEnabled(); }));
    EXPECT_TRUE(ContextEntryEnabled(client));
    EXPECT_EQ(Command()->text(), "再接続(&E)");

    Command()->trigger();
    EXPECT_FALSE(Command()->isEnabled()); // while it tries
    ASSERT_TRUE(PumpUntil([&] { return Text(client).count('\n') == 2; }));
    EXPECT_EQ(Text(client), refused + refused);

    auto listener = std::make_unique<CListenSocket>("127.0.0.1", port);
    ASSERT_TRUE(listener->Valid());
    ASSERT_TRUE(PumpUntil([&] { return Command()->isEnabled(); }));
    Command()->trigger();
    CPeer server = listener->Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send(Frame("hello")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\nhello"); }));
    // Connected: nothing to reconnect, in either menu.
    EXPECT_FALSE(Command()->isEnabled());
    EXPECT_FALSE(ContextEntryEnabled(client));
    const std::string said = "said";
    ASSERT_TRUE(client->m_spClient->Send(said.data(), said.size()));
    EXPECT_EQ(server.ReadFrame(), ToBytes(said));

    server.Reset();
    listener.reset();
    ASSERT_TRUE(PumpUntil([&] { return Command()->isEnabled(); }));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).count('\n') == 4; }));
    EXPECT_TRUE(ContextEntryEnabled(client));

    listener = std::make_unique<CListenSocket>("127.0.0.1", port);
    ASSERT_TRUE(listener->Valid());
    Command()->trigger();
    server = listener->Accept();
    ASSERT_TRUE(server.Valid());
    ASSERT_TRUE(server.Send(Frame("back")));
    ASSERT_TRUE(PumpUntil([&] { return Text(client).endsWith("\nback"); }));
    EXPECT_TRUE(Text(client).startsWith(refused + refused + "\nhello\n"))
        << Text(client).toStdString();
    EXPECT_EQ(Text(client).count('\n'), 5);
    EXPECT_EQ(client->GetTitle(), title);
    EXPECT_EQ(m_frame->ChildFrames().size(), 1);
    EXPECT_FALSE(Command()->isEnabled());
}

// Windows that are no client have nothing to reconnect.
TEST_F(ReconnectTest, DisabledWithoutAClientWindow)
{
    EXPECT_FALSE(Command()->isEnabled());
}
